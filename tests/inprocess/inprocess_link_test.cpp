// The in-process link against the stand-in host's window and routines, which
// live in this test process: the open-time commands, the handshake on the
// open reply, AttachLink, DeliverMessage, the request side over lent buffers
// and the withdrawal of the dispatch routine at close. Every case ends with
// the host's ledger clean and no client or channel left.
#include "inprocess_link.h"

#include "case_name.h"
#include "client.h"
#include "dispatch_recorder.h"
#include "no_client_left.h"
#include "pipe_only_server.h"
#include <simlink/simlink.h>
#include "wait_until.h"
#include "wire.h"

#include "simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using host::InProcessHost;
using host::InProcessOptions;
using host::LinkServer;
using host::LinkTransport;
using simlink::InProcessState;
using simlink::SimLinkClient;
using test_support::CaseName;

constexpr auto kWait = 10s;
using test_support::WaitUntil;
constexpr uint32_t kOneSecondEvent = 65;

uint64_t AddressOf(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
template <typename Routine>
uint64_t RoutineAddress(Routine* routine) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(routine));
}

// What a dispatch handed over. The data address is kept to compare with what
// the host lent; it must not be read after the callback.
using Received = test_support::DispatchedMessage;
using Recorder = test_support::DispatchRecorder;

std::vector<uint32_t> Commands(const host::InProcessRecording& rec) {
    std::vector<uint32_t> commands;
    for (const host::ControlRecord& c : rec.controls) commands.push_back(c.command);
    return commands;
}

size_t Handshakes(const host::InProcessRecording& rec) {
    size_t n = 0;
    for (const host::ControlRecord& c : rec.controls) n += c.command == 1;
    return n;
}

// The transports by which the server got this connection's subscriptions.
std::vector<LinkTransport> SubscriptionPaths(const host::Recording& rec, size_t connection) {
    std::vector<LinkTransport> via;
    for (const host::RecordedRequest& r : rec.requests) {
        if (r.connection == connection && r.parsed.As<host::SubscribeEventFields>())
            via.push_back(r.via);
    }
    return via;
}

class InProcessLinkTest : public ::testing::Test {
protected:
    // The simulator's server (it ticks only when the test asks) without its
    // main window: each case makes that itself, or goes without.
    void SetUp() override {
        host::SimulatorOptions options;
        options.server = test_support::PipeOnlyServer();
        options.mainWindow = std::nullopt;
        simulator_ = std::make_unique<host::Simulator>(options);
        std::string error;
        ASSERT_TRUE(simulator_->Start(&error)) << error;
        server_ = &simulator_->server();
    }

    void TearDown() override {
        for (SimLinkClient* c : open_) simlink::ClientClose(c);
        open_.clear();
        if (host_) {
            host::LinkLedger ledger = host_->Audit();
            EXPECT_TRUE(ledger.clean()) << ledger.Describe();
        }
        test_support::ExpectNoClientLeft();
    }

    void StartHost(InProcessOptions options = {}) {
        std::string error;
        ASSERT_TRUE(simulator_->OpenMainWindow(options, &error)) << error;
        host_ = simulator_->mainWindow();
    }

    // A client over the standard pipe whose callback is stored at once, as the
    // gauge module does; later dispatches come from the host's Pump. The
    // handle is written before that first dispatch, so a callback set up
    // beforehand may use it. Whether that first dispatch hands the open reply
    // over depends on when the reply comes: `replyFirst` waits for it to be
    // queued, so that it does, as it does on a quick server.
    void Open(Recorder& recorder, SimLinkClient*& client, bool replyFirst = false) {
        client = nullptr;
        ASSERT_EQ(simlink::ClientOpen(&client, "in-process link test", nullptr, 0, nullptr,
                                      simlink::kNoConfiguration),
                  S_OK);
        ASSERT_NE(client, nullptr);
        open_.push_back(client);
        recorders_.push_back(&recorder);
        if (replyFirst) {
            ASSERT_TRUE(WaitUntil([&] { return client->receiveQueue.count.load() >= 1; }));
        }
        simlink::ClientDispatch(client, &Recorder::Callback, &recorder);
    }

    void Close(SimLinkClient* client) {
        for (size_t i = 0; i < open_.size(); ++i) {
            if (open_[i] == client) {
                open_.erase(open_.begin() + static_cast<ptrdiff_t>(i));
                recorders_.erase(recorders_.begin() + static_cast<ptrdiff_t>(i));
            }
        }
        EXPECT_EQ(simlink::ClientClose(client), S_OK);
    }

    // The host's main loop (or, without a host, the owner's own dispatch)
    // until `condition` holds; false after kWait.
    bool PumpUntil(const std::function<bool()>& condition) {
        return simulator_->PumpUntil(
            [&] {
                if (!host_) {
                    for (size_t i = 0; i < open_.size(); ++i)
                        simlink::ClientDispatch(open_[i], &Recorder::Callback, recorders_[i]);
                }
                return condition();
            },
            kWait);
    }

    bool PumpUntilOpenReplies(const Recorder& recorder, size_t count = 1) {
        return PumpUntil([&] { return recorder.Count(simlink::MessageKind::OpenReply) >= count; });
    }

    // Starts the host and opens a client whose handshake has gone out while
    // the host's attach has not been made (the options defer or spoil it).
    // The client is dispatched here, not through the host's Pump: a deferred
    // attach is made by the next Pump, which comes before the Pump's own
    // dispatch, so a reply handed over by Open's dispatch would be attached
    // by the first Pump that waited for it.
    void OpenHandshakenUnattached(const InProcessOptions& options, Recorder& recorder, SimLinkClient*& client,
                                  bool replyFirst = false) {
        ASSERT_NO_FATAL_FAILURE(StartHost(options));
        ASSERT_NO_FATAL_FAILURE(Open(recorder, client, replyFirst));
        ASSERT_TRUE(WaitUntil([&] {
            simlink::ClientDispatch(client, &Recorder::Callback, &recorder);
            return recorder.Count(simlink::MessageKind::OpenReply) >= 1;
        }));
        ASSERT_EQ(client->inProcess.state, InProcessState::HandshakeSent);
        ASSERT_FALSE(client->inProcess.attached.load());
    }

    // As above, the host's own attach refused (its record says version 1),
    // for a test that makes the attach itself.
    void OpenForOwnAttach(Recorder& recorder, SimLinkClient*& client) {
        OpenHandshakenUnattached({.attachVersion = 1}, recorder, client);
    }

    // Opens a client whose callback subscribes to "1sec" on the OpenReply, and
    // waits until the subscription has reached the server by either path.
    void OpenSubscribingOnReply(Recorder& recorder, SimLinkClient*& client) {
        recorder.onMessage = [&client](const Received& r) {
            if (r.kind == static_cast<uint32_t>(simlink::MessageKind::OpenReply)) {
                EXPECT_EQ(simlink::ClientSubscribeEvent(client, kOneSecondEvent, "1sec"), S_OK);
            }
        };
        ASSERT_NO_FATAL_FAILURE(Open(recorder, client));
        ASSERT_TRUE(PumpUntilOpenReplies(recorder));
        ASSERT_TRUE(server_->WaitFor(
            [](const host::Recording& rec) { return !SubscriptionPaths(rec, 0).empty(); }, kWait));
    }

    std::unique_ptr<host::Simulator> simulator_;
    LinkServer* server_ = nullptr;
    InProcessHost* host_ = nullptr;  // the simulator's main window, once made
    std::vector<SimLinkClient*> open_;
    std::vector<Recorder*> recorders_;
};

TEST_F(InProcessLinkTest, NoWindowInTheProcessMeansNoLinkAtAll) {
    Recorder recorder;
    SimLinkClient* client = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenSubscribingOnReply(recorder, client));

    EXPECT_EQ(client->inProcess.state, InProcessState::None);
    EXPECT_EQ(client->inProcess.simulatorWindow, nullptr);
    EXPECT_EQ(client->inProcess.removeDispatchRoutine, nullptr);
    EXPECT_EQ(client->inProcess.linkId, 0u);  // a 308-byte reply with a linkId is not enough
    EXPECT_FALSE(client->inProcess.attached.load());
    EXPECT_THAT(SubscriptionPaths(server_->Snapshot(), 0), ::testing::ElementsAre(LinkTransport::Pipe));
}

TEST_F(InProcessLinkTest, OnlyTheFirstClientHandsOverDispatchAndOnlyTheLastWithdrawsIt) {
    StartHost();
    Recorder first, second;
    SimLinkClient* a = nullptr;
    SimLinkClient* b = nullptr;
    // Each client's handshake (command 1) goes out on the dispatch that hands
    // its open reply over, which may be Open's own dispatch or a later one,
    // whenever the reply comes: each is waited for before the next client
    // opens, so that the commands come in one order.
    ASSERT_NO_FATAL_FAILURE(Open(first, a));
    ASSERT_TRUE(PumpUntilOpenReplies(first));
    ASSERT_NO_FATAL_FAILURE(Open(second, b));
    ASSERT_TRUE(PumpUntilOpenReplies(second));

    host::InProcessRecording rec = host_->Snapshot();
    EXPECT_THAT(Commands(rec), ::testing::ElementsAre(5u, 4u, 1u, 5u, 1u));
    for (const host::ControlRecord& c : rec.controls) {
        if (c.command == 1) continue;  // the handshake's record has cases of its own
        ASSERT_EQ(c.bytes.size(), 24u);
        EXPECT_EQ(c.size, 24u);
        uint64_t zero;
        std::memcpy(&zero, c.bytes.data() + 8, sizeof zero);
        EXPECT_EQ(zero, 0u);
        EXPECT_EQ(c.routine, c.command == 4 ? RoutineAddress(&simlink::ClientDispatch) : 0u);
    }
    EXPECT_EQ(rec.dispatchRoutine, RoutineAddress(&simlink::ClientDispatch));
    for (SimLinkClient* c : {a, b}) {
        EXPECT_EQ(c->inProcess.state, InProcessState::HandshakeSent);
        EXPECT_EQ(c->inProcess.simulatorWindow, host_->window());
        EXPECT_EQ(reinterpret_cast<void*>(c->inProcess.removeDispatchRoutine),
                  InProcessHost::RemoveRoutineAddress());
    }

    Close(a);
    // The first client's object may outlive its close until its read is back.
    ASSERT_TRUE(WaitUntil([] { return simlink::clientCount.load() == 1; }));
    EXPECT_EQ(host_->Snapshot().removeCalls, 0u);
    EXPECT_NE(host_->Snapshot().dispatchRoutine, 0u);

    Close(b);
    rec = host_->Snapshot();
    EXPECT_EQ(rec.removeCalls, 1u);
    EXPECT_EQ(rec.lastRemoveArgument, RoutineAddress(&simlink::ClientDispatch));
    EXPECT_EQ(rec.dispatchRoutine, 0u);
}

// The cases whose first steps differ as Open's own dispatch finds the open
// reply queued or not: each runs both ways.
class ReplyOrderTest : public InProcessLinkTest, public ::testing::WithParamInterface<bool> {
protected:
    bool replyFirst() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(InProcessLinkTest, ReplyOrderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "ReplyHandedOverByOpen" : "ReplyWheneverItComes");
                         });

// The open reply's handshake goes out whichever dispatch hands the reply
// over; the routine the host never gave is not called at close either way.
TEST_P(ReplyOrderTest, UnansweredGetRemoveRoutineLeavesNothingToCallAtClose) {
    InProcessOptions options;
    options.answerGetRemoveRoutine = false;
    StartHost(options);
    Recorder recorder;
    SimLinkClient* client = nullptr;
    ASSERT_NO_FATAL_FAILURE(Open(recorder, client, replyFirst()));
    EXPECT_NE(client->inProcess.state, InProcessState::None);
    EXPECT_EQ(client->inProcess.simulatorWindow, host_->window());
    EXPECT_EQ(client->inProcess.removeDispatchRoutine, nullptr);
    ASSERT_TRUE(PumpUntilOpenReplies(recorder));
    EXPECT_EQ(client->inProcess.state, InProcessState::HandshakeSent);
    EXPECT_EQ(client->inProcess.removeDispatchRoutine, nullptr);
    Close(client);
    EXPECT_EQ(host_->Snapshot().removeCalls, 0u);
    EXPECT_NE(host_->Snapshot().dispatchRoutine, 0u);  // never withdrawn
}

struct ReplyCase {
    const char* name;
    host::ConnectionScript script;
    size_t openReplies;  // dispatched to the callback
    bool handshake;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyHandshakeTest : public InProcessLinkTest,
                           public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyHandshakeTest, OnlyOneAcceptableReplyStartsTheHandshake) {
    const ReplyCase& param = GetParam();
    StartHost();
    server_->ScriptNextConnection(param.script);
    Recorder recorder;
    SimLinkClient* client = nullptr;
    ASSERT_NO_FATAL_FAILURE(Open(recorder, client));
    ASSERT_TRUE(PumpUntilOpenReplies(recorder, param.openReplies));

    const uint32_t serverLinkId = server_->Snapshot().connections.at(0).linkId;
    host::InProcessRecording rec = host_->Snapshot();
    EXPECT_EQ(Handshakes(rec), param.handshake ? 1u : 0u);
    EXPECT_EQ(client->inProcess.linkId, param.handshake ? serverLinkId : 0u);
    EXPECT_EQ(client->inProcess.state,
              param.handshake ? InProcessState::HandshakeSent : InProcessState::WindowFound);
    EXPECT_EQ(client->inProcess.attached.load(), param.handshake);
}

host::ConnectionScript ReplyScript(std::optional<uint32_t> size, std::optional<uint32_t> linkId,
                                   std::vector<host::ScriptStep> after = {}) {
    host::ConnectionScript script;
    script.trigger = host::ScriptTrigger::AfterOpenReply;
    script.openReplySize = size;
    script.openReplyLinkId = linkId;
    script.steps = std::move(after);
    return script;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyHandshakeTest,
    ::testing::Values(
        ReplyCase{"LinkIdZero", ReplyScript(std::nullopt, 0u), 1, false},
        ReplyCase{"OneByteShort", ReplyScript(307u, std::nullopt), 1, false},
        ReplyCase{"Longer", ReplyScript(312u, std::nullopt), 1, false},
        ReplyCase{"SecondReplyOnceLinked",
                  ReplyScript(std::nullopt, std::nullopt,
                              {host::ScriptStep::Write(host::BuildOpenReply(0x7777))}),
                  2, true}),
    CaseName<ReplyCase>);

// Recording wrappers around the host's routines, put in place by the test
// between the attach and the first request.
struct RoutineLog {
    struct Call {
        uint32_t linkId, connectionId, length;
        void* buffer;
    };
    std::vector<Call> allocations, sends;
    simlink::AllocateRequestRoutine allocate = nullptr;
    simlink::SendRequestRoutine send = nullptr;
};
RoutineLog gRoutines;

void* LoggedAllocate(uint32_t linkId, uint32_t connectionId, uint32_t length) {
    void* buffer = gRoutines.allocate(linkId, connectionId, length);
    gRoutines.allocations.push_back({linkId, connectionId, length, buffer});
    return buffer;
}
int32_t LoggedSend(uint32_t linkId, uint32_t connectionId, uint32_t size, void* buffer) {
    gRoutines.sends.push_back({linkId, connectionId, size, buffer});
    return gRoutines.send(linkId, connectionId, size, buffer);
}

TEST_F(InProcessLinkTest, AttachedLinkCarriesRequestsAndDeliveredMessages) {
    StartHost();
    gRoutines = {};
    Recorder recorder;
    SimLinkClient* client = nullptr;
    uint64_t releasedDuringCallback = ~0ull;
    recorder.onMessage = [&](const Received& r) {
        if (r.kind == static_cast<uint32_t>(simlink::MessageKind::OpenReply)) {
            // The host attached while it handled the handshake, before this callback.
            ASSERT_TRUE(client->inProcess.attached.load());
            gRoutines.allocate = client->inProcess.allocateRequest;
            gRoutines.send = client->inProcess.sendRequest;
            client->inProcess.allocateRequest = &LoggedAllocate;
            client->inProcess.sendRequest = &LoggedSend;
            EXPECT_EQ(simlink::ClientSubscribeEvent(client, kOneSecondEvent, "1sec"), S_OK);
        } else if (r.kind == static_cast<uint32_t>(simlink::MessageKind::Event)) {
            releasedDuringCallback = host_->Audit().released;
        }
    };
    ASSERT_NO_FATAL_FAILURE(Open(recorder, client));
    ASSERT_TRUE(PumpUntilOpenReplies(recorder));

    const host::ConnectionInfo info = server_->Snapshot().connections.at(0);
    host::InProcessRecording rec = host_->Snapshot();
    ASSERT_EQ(Handshakes(rec), 1u);
    const host::ControlRecord& handshake = rec.controls.back();
    ASSERT_EQ(handshake.bytes.size(), 32u);
    EXPECT_EQ(handshake.size, 32u);
    EXPECT_EQ(handshake.linkId, info.linkId);
    EXPECT_EQ(handshake.connectionId, client->connectionId.load());
    uint64_t attach, deliver;
    std::memcpy(&attach, handshake.bytes.data() + 16, sizeof attach);
    std::memcpy(&deliver, handshake.bytes.data() + 24, sizeof deliver);
    EXPECT_EQ(attach, RoutineAddress(&simlink::AttachLink));
    EXPECT_EQ(deliver, RoutineAddress(&simlink::DeliverMessage));
    EXPECT_THAT(rec.attachResults, ::testing::ElementsAre(1));

    // One lent buffer of 276 bytes, handed back by one send of 276 bytes.
    ASSERT_EQ(gRoutines.allocations.size(), 1u);
    ASSERT_EQ(gRoutines.sends.size(), 1u);
    EXPECT_EQ(gRoutines.allocations[0].length, 276u);
    EXPECT_EQ(gRoutines.sends[0].length, 276u);
    EXPECT_NE(gRoutines.allocations[0].buffer, nullptr);
    EXPECT_EQ(gRoutines.sends[0].buffer, gRoutines.allocations[0].buffer);
    for (const RoutineLog::Call& call : {gRoutines.allocations[0], gRoutines.sends[0]}) {
        EXPECT_EQ(call.linkId, info.linkId);
        EXPECT_EQ(call.connectionId, client->connectionId.load());
    }
    EXPECT_THAT(SubscriptionPaths(server_->Snapshot(), 0),
                ::testing::ElementsAre(LinkTransport::InProcess));

    // An event comes by delivery and its data goes back once the callback is done.
    server_->Tick();
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count(simlink::MessageKind::Event) == 1; }));
    EXPECT_EQ(recorder.messages.back().eventId, kOneSecondEvent);
    EXPECT_EQ(releasedDuringCallback, 0u);
    host::LinkLedger ledger = host_->Audit();
    EXPECT_EQ(ledger.delivered, 1u);
    EXPECT_EQ(ledger.released, 1u);  // unknown or repeated addresses would be faults
    EXPECT_TRUE(ledger.clean()) << ledger.Describe();

    Close(client);
    // Nothing but the OpenRequest went over the pipe.
    const host::Recording after = server_->Snapshot();
    EXPECT_EQ(after.CountRequests(0), 2u);
    EXPECT_EQ(after.connections.at(0).bytesReceived, 296u);
}

TEST_P(ReplyOrderTest, DeliveryBeforeAttachOrToAnUnknownPairIsNotTakenOver) {
    InProcessOptions options;
    options.attachDuringSend = false;  // the attach waits for the next Pump
    Recorder recorder;
    SimLinkClient* client = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenHandshakenUnattached(options, recorder, client, replyFirst()));

    // Data the client never saw from the host: any release of it would be an
    // unknown address in the ledger, and freeing it would corrupt the heap.
    std::vector<uint8_t> event = host::BuildEventMessage(kOneSecondEvent);
    const std::vector<uint8_t> original = event;
    const uint32_t linkId = client->inProcess.linkId;
    const uint32_t connectionId = client->connectionId.load();
    auto deliver = [&](uint32_t l, uint32_t c) {
        simlink::DeliverMessage(l, c, static_cast<uint32_t>(event.size()), event.data());
        simlink::ClientDispatch(client, &Recorder::Callback, &recorder);
    };
    deliver(linkId, connectionId);
    EXPECT_EQ(recorder.Count(simlink::MessageKind::Event), 0u);

    host_->Pump();  // attaches now
    ASSERT_TRUE(client->inProcess.attached.load());
    deliver(linkId + 1, connectionId);
    deliver(linkId, connectionId + 1);
    EXPECT_EQ(recorder.Count(simlink::MessageKind::Event), 0u);

    Close(client);
    EXPECT_EQ(event, original);
    EXPECT_EQ(host_->Audit().released, 0u);
}

struct AttachCase {
    const char* name;
    InProcessOptions options;
    std::vector<int32_t> attachResults;
    bool attached;
    LinkTransport subscriptionVia;
    uint64_t lent, nullLent;
};

void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.name; }

class AttachOutcomeTest : public InProcessLinkTest,
                          public ::testing::WithParamInterface<AttachCase> {};

TEST_P(AttachOutcomeTest, RequestsTakeTheLinkOnlyWhenAttachedWithABuffer) {
    const AttachCase& param = GetParam();
    StartHost(param.options);
    Recorder recorder;
    SimLinkClient* client = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenSubscribingOnReply(recorder, client));

    EXPECT_EQ(host_->Snapshot().attachResults, param.attachResults);
    EXPECT_EQ(client->inProcess.attached.load(), param.attached);
    EXPECT_THAT(SubscriptionPaths(server_->Snapshot(), 0), ::testing::ElementsAre(param.subscriptionVia));
    host::LinkLedger ledger = host_->Audit();
    EXPECT_EQ(ledger.lent, param.lent);
    EXPECT_EQ(ledger.nullLent, param.nullLent);
}

INSTANTIATE_TEST_SUITE_P(
    Attach, AttachOutcomeTest,
    ::testing::Values(
        AttachCase{"VersionOne", InProcessOptions{.attachVersion = 1}, {0}, false,
                   LinkTransport::Pipe, 0, 0},
        AttachCase{"RecordTooShort", InProcessOptions{.attachSize = 40}, {0},
                   false, LinkTransport::Pipe, 0, 0},
        AttachCase{"SecondAttachRefused", InProcessOptions{.attachTwice = true},
                   {1, 0}, true, LinkTransport::InProcess, 1, 0},
        AttachCase{"NullBufferFallsBackToPipe",
                   InProcessOptions{.allocateReturnsNull = true}, {1}, true,
                   LinkTransport::Pipe, 0, 1}),
    CaseName<AttachCase>);

// Routines that must never run: the client below makes no request.
void* NeverAllocate(uint32_t, uint32_t, uint32_t) {
    ADD_FAILURE() << "allocateRequest called";
    return nullptr;
}
int32_t NeverReturn(uint32_t, uint32_t, void*) {
    ADD_FAILURE() << "returnRequest called";
    return 0;
}
int32_t NeverSend(uint32_t, uint32_t, uint32_t, void*) {
    ADD_FAILURE() << "sendRequest called";
    return 0;
}
int32_t NeverRelease(uint32_t, uint32_t, void*) {
    ADD_FAILURE() << "releaseMessage called";
    return 0;
}
void* OtherAllocate(uint32_t, uint32_t, uint32_t) { return nullptr; }

TEST_F(InProcessLinkTest, AttachLinkChecksTheRecordAndAttachesOnce) {
    Recorder recorder;
    SimLinkClient* client = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenForOwnAttach(recorder, client));

    const uint32_t linkId = client->inProcess.linkId;
    const uint32_t connectionId = client->connectionId.load();
    auto record = [&](uint32_t size, uint32_t version, uint32_t l, uint32_t c,
                      void* allocate = reinterpret_cast<void*>(&NeverAllocate)) {
        return simlink::AttachRecord{size, version, l, c, AddressOf(allocate),
                                     RoutineAddress(&NeverReturn), RoutineAddress(&NeverSend),
                                     RoutineAddress(&NeverRelease)};
    };
    struct Refused {
        const char* what;
        simlink::AttachRecord record;
    };
    for (const Refused& r : {Refused{"size 47", record(47, 2, linkId, connectionId)},
                             Refused{"size 49", record(49, 2, linkId, connectionId)},
                             Refused{"version 1", record(48, 1, linkId, connectionId)},
                             Refused{"version 3", record(48, 3, linkId, connectionId)},
                             Refused{"other linkId", record(48, 2, linkId + 1, connectionId)},
                             Refused{"other connection", record(48, 2, linkId, connectionId + 1)}}) {
        EXPECT_EQ(simlink::AttachLink(&r.record), 0) << r.what;
    }
    EXPECT_EQ(simlink::AttachLink(nullptr), 0);
    EXPECT_FALSE(client->inProcess.attached.load());
    EXPECT_EQ(client->inProcess.allocateRequest, nullptr);

    simlink::AttachRecord good = record(48, 2, linkId, connectionId);
    EXPECT_EQ(simlink::AttachLink(&good), 1);
    EXPECT_TRUE(client->inProcess.attached.load());
    simlink::AttachRecord again =
        record(48, 2, linkId, connectionId, reinterpret_cast<void*>(&OtherAllocate));
    EXPECT_EQ(simlink::AttachLink(&again), 0);
    EXPECT_EQ(client->inProcess.allocateRequest, &NeverAllocate);
    EXPECT_EQ(client->inProcess.returnRequest, &NeverReturn);
    EXPECT_EQ(client->inProcess.sendRequest, &NeverSend);
    EXPECT_EQ(client->inProcess.releaseMessage, &NeverRelease);
}

// Attached without a release routine, the link could never hand delivered
// data back: a delivery is not taken over, as before the attach.
TEST_F(InProcessLinkTest, AttachedWithoutAReleaseRoutineTakesNoDelivery) {
    Recorder recorder;
    SimLinkClient* client = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenForOwnAttach(recorder, client));
    const simlink::AttachRecord record{48, 2, client->inProcess.linkId, client->connectionId.load(),
                                       RoutineAddress(&NeverAllocate), RoutineAddress(&NeverReturn),
                                       RoutineAddress(&NeverSend), 0};
    ASSERT_EQ(simlink::AttachLink(&record), 1);

    std::vector<uint8_t> event = host::BuildEventMessage(kOneSecondEvent);
    simlink::DeliverMessage(client->inProcess.linkId, client->connectionId.load(),
                            static_cast<uint32_t>(event.size()), event.data());
    simlink::ClientDispatch(client, &Recorder::Callback, &recorder);
    EXPECT_EQ(recorder.Count(simlink::MessageKind::Event), 0u);
}

}  // namespace
