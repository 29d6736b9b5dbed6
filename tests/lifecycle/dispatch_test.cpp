// Dispatch, owner notification and close, against the stand-in server.
#include "dispatch.h"

#include "breach_counter.h"
#include "close_without_pauses.h"
#include "config_environment.h"
#include "inprocess_link.h"
#include "lifecycle_support.h"
#include "link_server.h"
#include "os_calls.h"
#include "queued_event.h"
#include "requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace simlink {
namespace {

using namespace simlink::testing;
using namespace std::chrono_literals;
using test_support::QueueEvent;

constexpr uint32_t kOpenReply = static_cast<uint32_t>(MessageKind::OpenReply);

host::LinkServerOptions PipeOnly() {
    host::LinkServerOptions options;
    options.tcp = false;
    options.tickInterval = 0ms;
    return options;
}

SimLinkClient* Open(HWND window, HANDLE event = nullptr, uint32_t index = kNoConfiguration) {
    SimLinkClient* client = nullptr;
    EXPECT_EQ(ClientOpen(&client, "lifecycle", window, NotifyWindow::kMessage, event, index), S_OK);
    return client;
}

// Opens one client and dispatches its OpenReply with Record<1>, which stores
// that callback on the client; null when the open failed.
SimLinkClient* OpenPastTheReply(NotifyWindow& window) {
    SimLinkClient* client = Open(window.get());
    if (client == nullptr) return nullptr;
    EXPECT_TRUE(window.WaitFor(1));
    EXPECT_EQ(ClientDispatch(client, Record<1>, nullptr), S_OK);
    return client;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Each case has the stand-in server on the standard pipe, without its clock;
// a case scripts it before it opens the connection the script is for.
class Dispatch : public LifecycleTest {
protected:
    void SetUp() override {
        Deliveries().clear();
        ASSERT_TRUE(server.Start()) << server.LastError();
    }
    void TearDown() override {
        server.Stop();
        LifecycleTest::TearDown();
    }
    host::LinkServer server{PipeOnly()};
};

TEST_F(Dispatch, ShortMessagesAndZeroPaddingAreDropped) {
    std::vector<uint8_t> eleven(11, 0);
    eleven[0] = 11;
    host::ConnectionScript script;
    script.trigger = host::ScriptTrigger::AfterOpenReply;
    script.steps = {host::ScriptStep::Write(eleven),
                    host::ScriptStep::Write(host::BuildMessage(9, 12)),
                    // One write, so one read: a message, a run of zeros, a message.
                    host::ScriptStep::Write(Concat({host::BuildMessage(10, 16),
                                                    std::vector<uint8_t>(6, 0),
                                                    host::BuildMessage(11, 16)}))};
    server.ScriptNextConnection(script);

    NotifyWindow window;
    SimLinkClient* client = Open(window.get());
    ASSERT_NE(client, nullptr);
    // The reply, the 11 and 12 bytes, the two messages and one empty holder.
    ASSERT_TRUE(window.WaitFor(6));

    EXPECT_EQ(ClientDispatch(client, Record<1>, nullptr), S_OK);
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // size, kind
    for (const Delivery& d : Deliveries()) seen.emplace_back(d.size, d.kind);
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{
                        {host::kOpenReplySize, kOpenReply}, {12, 9}, {16, 10}, {16, 11}}));
    EXPECT_EQ(window.Take(), 0) << "one notification per holder";
    EXPECT_EQ(ClientClose(client), S_OK);
}

TEST_F(Dispatch, EachMessageNotifiesByWindowAndEventOnceQueued) {
    host::ConnectionScript script;
    script.trigger = host::ScriptTrigger::AfterOpenReply;
    // Pauses keep the messages apart, so that each has a round of its own.
    for (uint32_t id = 1; id <= 3; ++id) {
        script.steps.push_back(host::ScriptStep::Pause(150ms));
        script.steps.push_back(host::ScriptStep::Write(host::BuildEventMessage(id)));
    }
    server.ScriptNextConnection(script);

    NotifyWindow window;
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SimLinkClient* client = Open(window.get(), event.get());
    ASSERT_NE(client, nullptr);
    for (int message = 1; message <= 4; ++message) {
        ASSERT_TRUE(window.WaitFor(message));
        // The event is signalled right after the window message is posted.
        // Should two messages still have come together, one signal stands
        // for both and this round's check is skipped.
        if (window.taken() == message) {
            EXPECT_EQ(::WaitForSingleObject(event.get(), 5000), WAIT_OBJECT_0) << message;
            ::ResetEvent(event.get());
        }
        // Notified only once queued: the message is already there to dispatch.
        EXPECT_EQ(ClientDispatch(client, Record<1>, nullptr), S_OK);
        EXPECT_GE(Deliveries().size(), static_cast<size_t>(message));
    }
    EXPECT_EQ(Deliveries().size(), 4u);
    EXPECT_EQ(window.taken(), 4);
    EXPECT_EQ(ClientClose(client), S_OK);
}

// What the queue held at each notification and at each callback: the
// messages of one read are queued under one hold of the queue's lock, so
// the owner hears of the first only once all of them are in; and dispatch
// takes everything queued in one hold, so every callback sees it empty.
struct QueueWatch {
    static inline SimLinkClient* client = nullptr;
    static inline std::vector<uint32_t> atNotification;
    static inline std::vector<uint32_t> atCallback;
    static uint32_t Queued() { return client->receiveQueue.count.load(); }
    static BOOL WINAPI Post(HWND window, UINT message, WPARAM w, LPARAM l) {
        atNotification.push_back(Queued());
        return ::PostMessageW(window, message, w, l);
    }
    static void Callback(const void*, uint32_t, void*) { atCallback.push_back(Queued()); }
};

TEST_F(Dispatch, OneReadIsQueuedAndOneDispatchTakenOutAsOneBatch) {
    host::ConnectionScript script;
    script.trigger = host::ScriptTrigger::AfterOpenReply;
    script.steps = {host::ScriptStep::Pause(300ms),
                    // One write, so one read of five messages.
                    host::ScriptStep::Write(Concat({host::BuildEventMessage(1), host::BuildEventMessage(2),
                                                    host::BuildEventMessage(3), host::BuildEventMessage(4),
                                                    host::BuildEventMessage(5)}))};
    server.ScriptNextConnection(script);
    QueueWatch::atNotification.clear();
    QueueWatch::atCallback.clear();
    NotifyWindow window;
    SimLinkClient* client = Open(window.get());
    ASSERT_NE(client, nullptr);
    QueueWatch::client = client;
    osCalls.postMessage = &QueueWatch::Post;
    ASSERT_TRUE(window.WaitFor(1));
    EXPECT_EQ(ClientDispatch(client, Record<1>, nullptr), S_OK);  // the reply
    QueueWatch::atNotification.clear();  // the five come after the server's pause
    ASSERT_TRUE(window.WaitFor(6));
    osCalls.postMessage = DefaultOsCalls().postMessage;
    EXPECT_EQ(QueueWatch::atNotification, (std::vector<uint32_t>{5, 5, 5, 5, 5}));

    EXPECT_EQ(ClientDispatch(client, &QueueWatch::Callback, nullptr), S_OK);
    EXPECT_EQ(QueueWatch::atCallback, (std::vector<uint32_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(ClientClose(client), S_OK);
}

TEST_F(Dispatch, AllFormRunsEveryClientWithItsStoredCallback) {
    NotifyWindow window;
    SimLinkClient* clients[3] = {Open(window.get()), Open(window.get()), Open(window.get())};
    for (SimLinkClient* client : clients) ASSERT_NE(client, nullptr);
    ASSERT_TRUE(window.WaitFor(3));

    int contexts[3] = {};
    EXPECT_EQ(ClientDispatch(clients[0], Record<1>, &contexts[0]), S_OK);
    EXPECT_EQ(ClientDispatch(clients[2], Record<3>, &contexts[2]), S_OK);
    EXPECT_EQ(CountKind(kOpenReply), 2u);
    for (uint32_t connection = 0; connection < 3; ++connection)
        ASSERT_TRUE(server.Send(connection, host::BuildEventMessage(100 + connection)));
    ASSERT_TRUE(window.WaitFor(6));

    Deliveries().clear();
    const auto allCallback = reinterpret_cast<DispatchCallback>(kDispatchAllCallback);
    void* const allContext = reinterpret_cast<void*>(kDispatchAllContext);
    // Without a client, only both marks together make the dispatch-all form.
    const std::pair<DispatchCallback, void*> notAll[] = {
        {Record<1>, nullptr}, {allCallback, nullptr}, {Record<1>, allContext}};
    for (const auto& [callback, context] : notAll)
        EXPECT_EQ(ClientDispatch(nullptr, callback, context), E_FAIL);
    EXPECT_EQ(ClientClose(nullptr), E_FAIL);
    EXPECT_TRUE(Deliveries().empty());
    EXPECT_EQ(ClientDispatch(nullptr, allCallback, allContext), E_FAIL);
    ASSERT_EQ(Deliveries().size(), 2u);
    uint32_t eventId = 0;
    EXPECT_EQ(Deliveries()[0].callback, 1);
    EXPECT_EQ(Deliveries()[0].context, &contexts[0]);
    EXPECT_TRUE(ReadEventId(Deliveries()[0].bytes.data(), Deliveries()[0].size, &eventId));
    EXPECT_EQ(eventId, 100u);
    EXPECT_EQ(Deliveries()[1].callback, 3);
    EXPECT_EQ(Deliveries()[1].context, &contexts[2]);
    EXPECT_TRUE(ReadEventId(Deliveries()[1].bytes.data(), Deliveries()[1].size, &eventId));
    EXPECT_EQ(eventId, 102u);

    // The client never dispatched kept its messages.
    Deliveries().clear();
    EXPECT_EQ(ClientDispatch(clients[1], Record<2>, &contexts[1]), S_OK);
    ASSERT_EQ(Deliveries().size(), 2u);
    EXPECT_EQ(Deliveries()[0].kind, kOpenReply);
    EXPECT_TRUE(ReadEventId(Deliveries()[1].bytes.data(), Deliveries()[1].size, &eventId));
    EXPECT_EQ(eventId, 101u);
    for (SimLinkClient* client : clients) EXPECT_EQ(ClientClose(client), S_OK);
}

TEST_F(Dispatch, WithoutCallbackNeverFallsBackToTheStoredOne) {
    NotifyWindow window;
    SimLinkClient* client = OpenPastTheReply(window);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(server.Send(0, host::BuildEventMessage(65)));
    ASSERT_TRUE(window.WaitFor(2));

    Deliveries().clear();
    int context = 0;
    EXPECT_EQ(ClientDispatch(client, nullptr, &context), E_FAIL);
    EXPECT_TRUE(Deliveries().empty());
    EXPECT_EQ(client->dispatchCallback.load(), &Record<1>);
    // Nothing was taken out of the queue.
    EXPECT_EQ(ClientDispatch(client, Record<2>, &context), S_OK);
    ASSERT_EQ(Deliveries().size(), 1u);
    EXPECT_EQ(Deliveries()[0].callback, 2);
    EXPECT_EQ(ClientClose(client), S_OK);
}

TEST_F(Dispatch, FailureIsReportedAfterTheMessagesQueuedBeforeIt) {
    host::ConnectionScript script;
    script.trigger = host::ScriptTrigger::AfterOpenReply;
    script.steps = {host::ScriptStep::Write(host::BuildEventMessage(65)),
                    host::ScriptStep::BadLength(kDefaultMaxReceiveSize + 1)};
    server.ScriptNextConnection(script);
    NotifyWindow window;
    SimLinkClient* client = Open(window.get());
    ASSERT_NE(client, nullptr);
    // The reply, the event, and the failure.
    ASSERT_TRUE(window.WaitFor(3));

    EXPECT_EQ(ClientDispatch(client, Record<1>, nullptr), static_cast<HRESULT>(kCodeAbort));
    ASSERT_EQ(Deliveries().size(), 2u);
    EXPECT_EQ(Deliveries()[0].kind, kOpenReply);
    EXPECT_EQ(Deliveries()[1].kind, static_cast<uint32_t>(MessageKind::Event));
    EXPECT_EQ(ClientClose(client), S_OK);
}

// Found from outside: a dispatch found the queue empty, then saw the
// failure, and returned it with the messages that a read had queued between
// its two looks still waiting. Here they and the failure are placed in that
// window, as the completions would place them: the messages first, then the
// failure. Once the failure is seen, the queue is taken once more.
TEST_F(Dispatch, FailureSeenAfterAnEmptyQueueHandsOverWhatCameBeforeIt) {
    struct Row {
        const char* name;
        uint32_t queuedBefore;  // messages waiting when the dispatch begins
    };
    static SimLinkClient* placing = nullptr;
    for (const Row& row : {Row{"queue empty at the start", 0}, Row{"after a batch", 2}}) {
        SCOPED_TRACE(row.name);
        NotifyWindow window;
        SimLinkClient* client = OpenPastTheReply(window);
        ASSERT_NE(client, nullptr);
        for (uint32_t id = 1; id <= row.queuedBefore; ++id) QueueEvent(*client, id);
        placing = client;
        dispatchFoundQueueEmpty = [](SimLinkClient& found) {
            if (&found != placing) return;
            placing = nullptr;  // once: the second look finds them
            QueueEvent(found, 10);
            QueueEvent(found, 11);
            found.Close(ChannelFailure::MessageTooLarge, kCodeAbort);
        };
        Deliveries().clear();
        const HRESULT result = ClientDispatch(client, Record<1>, nullptr);
        dispatchFoundQueueEmpty = nullptr;
        EXPECT_EQ(placing, nullptr) << "the window was never reached";
        EXPECT_EQ(result, static_cast<HRESULT>(kCodeAbort));
        EXPECT_EQ(Deliveries().size(), row.queuedBefore + 2) << "messages queued before the failure were left";
        EXPECT_EQ(client->receiveQueue.count.load(), 0u);
        EXPECT_EQ(ClientClose(client), S_OK);
    }
}

// A failure that recorded no failure code (none given, or a code that is
// not negative) still reads as a failure: S_OK would tell the owner the
// connection is sound.
TEST_F(Dispatch, FailureWithoutAFailureCodeIsReportedAsEFail) {
    // (A failure after an orderly close records nothing at all, not even
    // its kind: the channel's own test has that case.)
    struct Row {
        const char* name;
        uint32_t code;
    };
    for (const Row& row : {Row{"no code", 0}, Row{"code not negative", 5}}) {
        SCOPED_TRACE(row.name);
        NotifyWindow window;
        SimLinkClient* client = OpenPastTheReply(window);
        ASSERT_NE(client, nullptr);
        client->Close(ChannelFailure::IoFailed, row.code);
        ASSERT_TRUE(client->HasFailed());
        EXPECT_EQ(client->failureCode.load(), row.code);
        EXPECT_EQ(ClientDispatch(client, Record<1>, nullptr), E_FAIL);
        EXPECT_EQ(ClientClose(client), S_OK);
    }
}

// Found from outside: a close flushed the request area while another thread
// was building a request in it, so the server got the request torn (its
// fields still zero), and the builder's commit then found nothing to send
// and reported success. A request under way when the close begins is sent
// whole before the close goes on; one begun after that is refused.
TEST_F(Dispatch, CloseSendsARequestUnderWayWholeAndRefusesOneBegunAfter) {
    NotifyWindow window;
    SimLinkClient* client = OpenPastTheReply(window);
    ASSERT_NE(client, nullptr);

    const double volts = 23.5;
    constexpr uint32_t kSize = sizeof(SetObjectDataRequest) + sizeof volts;
    std::atomic<bool> reserved{false};
    std::atomic<bool> sawClose{false};
    HRESULT after = S_OK;
    std::thread builder([&] {
        {
            // Reserved and held, as a thread preempted between its
            // reservation and its commit would hold it.
            const auto started = BeginOwnerRequest<SetObjectDataRequest>(client, kSize, RequestType::SetObjectData);
            ASSERT_NE(started.begun.buffer, nullptr);
            reserved = true;
            sawClose = WaitUntil([&] { return client->ownerGate.closing(); });
            // Begun while the close waits for the request above: made here,
            // with that request's pass still out, the close cannot have
            // ended, so the handle is still a client's. Made after the
            // commit, the close could have ended and the client gone first.
            after = ClientSetObjectData(client, 128, 0, 0, 1, sizeof volts, &volts);
            std::memcpy(started.begun.buffer + sizeof(SetObjectDataRequest), &volts, sizeof volts);
            SetObjectDataRequest* request = started.record();
            request->definitionId = 128;
            request->elementCount = 1;
            request->elementSize = sizeof volts;
            CommitRequest(client);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return reserved.load(); }));
    EXPECT_EQ(ClientClose(client), S_OK);
    builder.join();
    EXPECT_TRUE(sawClose) << "the close never began";
    EXPECT_EQ(after, E_FAIL) << "a request begun once the close was under way";

    ASSERT_TRUE(WaitUntil([&] { return server.Snapshot().connections.at(0).state != host::ConnectionState::Open; }));
    const host::Recording recording = server.Snapshot();
    const host::ConnectionInfo& connection = recording.connections.at(0);
    EXPECT_EQ(connection.badFrames, 0u);
    EXPECT_EQ(recording.CountRequests(0, host::RequestType::SetObjectData), 1u);
    ASSERT_EQ(connection.objectData.size(), 1u) << "the request under way, once, and nothing after it";
    EXPECT_EQ(connection.objectData[0].definitionId, 128u) << "sent before it was built";
    EXPECT_EQ(connection.objectData[0].elementCount, 1u);
    double got = 0;
    ASSERT_EQ(connection.objectData[0].data.size(), sizeof got);
    std::memcpy(&got, connection.objectData[0].data.data(), sizeof got);
    EXPECT_EQ(got, volts);
}

// The simulator's side of the in-process link, as far as close needs it.
struct ReleaseLog {
    int calls = 0;
    uint32_t linkId = 0;
    uint32_t connectionId = 0;
    void* data = nullptr;
};
ReleaseLog releaseLog;

int32_t LogRelease(uint32_t linkId, uint32_t connectionId, void* data) {
    releaseLog = {releaseLog.calls + 1, linkId, connectionId, data};
    return 0;
}
void* NoBuffer(uint32_t, uint32_t, uint32_t) { return nullptr; }

TEST_F(Dispatch, CloseDrainsUndeliveredMessagesAndHandsDeliveredDataBackOnce) {
    NotifyWindow window;
    SimLinkClient* client = OpenPastTheReply(window);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(server.Send(0, host::BuildEventMessage(1)));
    ASSERT_TRUE(server.Send(0, host::BuildEventMessage(2)));
    ASSERT_TRUE(window.WaitFor(3));

    AttachRecord record{sizeof(AttachRecord), kAttachRecordVersion, client->inProcess.linkId,
                        client->connectionId.load(),
                        reinterpret_cast<uint64_t>(&NoBuffer), 0, 0,
                        reinterpret_cast<uint64_t>(&LogRelease)};
    ASSERT_EQ(AttachLink(&record), 1);
    std::vector<uint8_t> delivered = host::BuildEventMessage(3);
    DeliverMessage(client->inProcess.linkId, client->connectionId.load(),
                   static_cast<uint32_t>(delivered.size()), delivered.data());
    ASSERT_TRUE(window.WaitFor(4));

    releaseLog = {};
    const uint32_t linkId = client->inProcess.linkId;
    const uint32_t connectionId = client->connectionId.load();
    Deliveries().clear();
    EXPECT_EQ(ClientClose(client), S_OK);
    EXPECT_TRUE(Deliveries().empty());
    EXPECT_EQ(releaseLog.calls, 1);
    EXPECT_EQ(releaseLog.linkId, linkId);
    EXPECT_EQ(releaseLog.connectionId, connectionId);
    EXPECT_EQ(releaseLog.data, delivered.data());
    EXPECT_EQ(firstClient, nullptr);
}

// A callback that closes its own client (outside what callers may do, and
// handled on purpose) stops the dispatch in the middle of its batch: the
// delivered messages it had taken and not handed over go back to the
// simulator all the same, each exactly once, and none reaches the callback.
std::vector<void*> releasedData;
int32_t LogEveryRelease(uint32_t, uint32_t, void* data) {
    releasedData.push_back(data);
    return 0;
}
SimLinkClient* closingFromCallback = nullptr;
int callbacksSeen = 0;
void CloseOwnClient(const void*, uint32_t, void*) {
    if (++callbacksSeen == 1) {
        EXPECT_EQ(ClientClose(closingFromCallback), S_OK);
    }
}

TEST_F(Dispatch, ACloseFromTheCallbackHandsTheRestOfTheBatchBackOnce) {
    const test_support::BreachCounter breaches;
    NotifyWindow window;
    SimLinkClient* client = OpenPastTheReply(window);
    ASSERT_NE(client, nullptr);
    AttachRecord record{sizeof(AttachRecord), kAttachRecordVersion, client->inProcess.linkId,
                        client->connectionId.load(),
                        reinterpret_cast<uint64_t>(&NoBuffer), 0, 0,
                        reinterpret_cast<uint64_t>(&LogEveryRelease)};
    ASSERT_EQ(AttachLink(&record), 1);
    std::vector<std::vector<uint8_t>> delivered;
    for (uint32_t id = 1; id <= 3; ++id) delivered.push_back(host::BuildEventMessage(id));
    for (std::vector<uint8_t>& message : delivered)
        DeliverMessage(client->inProcess.linkId, client->connectionId.load(),
                       static_cast<uint32_t>(message.size()), message.data());
    ASSERT_EQ(client->receiveQueue.count.load(), 3u);

    releasedData.clear();
    closingFromCallback = client;
    callbacksSeen = 0;
    // The dispatch's own reference keeps the client alive until it returns.
    EXPECT_EQ(ClientDispatch(client, &CloseOwnClient, nullptr), S_OK);
    EXPECT_EQ(callbacksSeen, 1) << "a callback ran after the close";
    std::vector<void*> expected;
    for (std::vector<uint8_t>& message : delivered) expected.push_back(message.data());
    EXPECT_EQ(releasedData, expected) << "each delivered message handed back once, in order";
    EXPECT_EQ(breaches.count(), test_support::BreachCounter::Reported(1));
}

// Clients without a connection, whose messages each case queues itself; the
// case's clients are let go by hand at its end.
class DispatchAll : public LifecycleTest {
protected:
    void TearDown() override {
        for (SimLinkClient* client : clients_) test_support::CloseWithoutPauses(client);
        LifecycleTest::TearDown();
    }
    SimLinkClient* Add() {
        SimLinkClient* client = SimLinkClient::Create(ChannelTransport::Pipe);
        if (client != nullptr) clients_.push_back(client);
        return client;
    }
    static void DispatchEveryClient() {
        Deliveries().clear();
        ClientDispatch(nullptr, reinterpret_cast<DispatchCallback>(kDispatchAllCallback),
                       reinterpret_cast<void*>(kDispatchAllContext));
    }

private:
    std::vector<SimLinkClient*> clients_;
};

// More clients with messages than dispatch-all holds without allocating:
// each is run, in the registry's order, with its own pair.
TEST_F(DispatchAll, RunsMoreClientsThanItHoldsInline) {
    constexpr uint32_t kClients = 20;
    int contexts[kClients] = {};
    for (uint32_t i = 0; i < kClients; ++i) {
        SimLinkClient* client = Add();
        ASSERT_NE(client, nullptr);
        ClientDispatch(client, Record<1>, &contexts[i]);  // nothing queued yet: stores the pair
        QueueEvent(*client, 100 + i);
    }
    DispatchEveryClient();
    ASSERT_EQ(Deliveries().size(), kClients);
    for (uint32_t i = 0; i < kClients; ++i) {
        const Delivery& d = Deliveries()[i];
        uint32_t eventId = 0;
        EXPECT_TRUE(ReadEventId(d.bytes.data(), d.size, &eventId));
        EXPECT_EQ(eventId, 100 + i);
        EXPECT_EQ(d.context, &contexts[i]) << "client " << i;
    }
}

// An owner that dispatches again with the same callback and a new context:
// dispatch-all passes the new one.
TEST_F(DispatchAll, PassesTheContextOfTheLastDispatch) {
    SimLinkClient* client = Add();
    ASSERT_NE(client, nullptr);
    int first = 0, second = 0;
    ClientDispatch(client, Record<1>, &first);
    ClientDispatch(client, Record<1>, &second);
    QueueEvent(*client, 7);
    DispatchEveryClient();
    ASSERT_EQ(Deliveries().size(), 1u);
    EXPECT_EQ(Deliveries()[0].callback, 1);
    EXPECT_EQ(Deliveries()[0].context, &second);
}

// Each case has the stand-in server on TCP (and the standard pipe), without its clock.
class WindowsSockets : public LifecycleTest {
protected:
    void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.LastError(); }
    void TearDown() override {
        server_.Stop();
        LifecycleTest::TearDown();
    }

    static host::LinkServerOptions WithTcp() {
        host::LinkServerOptions options;
        options.tickInterval = 0ms;
        return options;
    }

    // Index 0 names TCP on the server's IPv4 port, so the first attempt connects.
    SimLinkClient* OpenTcp() {
        environment_.WriteFile(ConfigFolder::CurrentDirectory,
                               SectionHeader(0) + "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort=" +
                                   std::to_string(server_.PortIPv4()) + "\r\n");
        return Open(nullptr, nullptr, 0);
    }
    ConfigEnvironment environment_;
    host::LinkServer server_{WithTcp()};
};

TEST_F(WindowsSockets, StayStartedUntilTheLastClientIsGone) {
    SimLinkClient* first = OpenTcp();
    SimLinkClient* second = OpenTcp();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(winsockStarted);

    EXPECT_EQ(ClientClose(first), S_OK);
    EXPECT_TRUE(winsockStarted);
    EXPECT_EQ(ClientClose(second), S_OK);
    // Its read completed (cancelled) during the pause: the object is gone.
    EXPECT_EQ(clientCount.load(), 0);
    EXPECT_FALSE(winsockStarted);
}

TEST_F(WindowsSockets, StayStartedWhileTheLastClientObjectLives) {
    SimLinkClient* client = OpenTcp();
    ASSERT_NE(client, nullptr);
    // Held as a read in flight holds it: the object outlives the close.
    client->AddReference();
    EXPECT_EQ(ClientClose(client), S_OK);
    EXPECT_EQ(clientCount.load(), 1);
    EXPECT_TRUE(winsockStarted);

    EXPECT_TRUE(client->Release());
    EXPECT_EQ(clientCount.load(), 0);
    // The next open would find it started; this test stops it itself.
    EXPECT_TRUE(winsockStarted);
    ::WSACleanup();
    winsockStarted = false;
}

}  // namespace
}  // namespace simlink
