// A closed client reaches nothing of its owner's, and overlaps that callers
// must avoid (a close under a running dispatch, dispatch-all while a client
// stores its callback) neither crash nor mix up what the owner gave, nor
// tear or lose a request under way when the close begins.
#include "dispatch.h"

#include "breach_counter.h"
#include "held_completions.h"
#include "link_server.h"
#include "notify_window.h"
#include "os_calls.h"
#include "pipe_only_server.h"
#include "queued_event.h"
#include "reliability_support.h"
#include <simlink/simlink.h>
#include "wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using simlink::SimLinkClient;
using simlink::UniqueHandle;
using test_support::QueueEvent;

using test_support::PipeOnlyServer;

// Breaches of the callers' limits reported by the client, counted instead of
// aborting. Reported only by builds with assertions.
class ContractCounting : public ReliabilityTest {
protected:
    void TearDown() override {
        simlink::osCalls = simlink::DefaultOsCalls();  // for cases that take the close's pauses away
        ReliabilityTest::TearDown();
    }
    static int Reported(int overlaps) { return test_support::BreachCounter::Reported(overlaps); }
    test_support::BreachCounter breaches;
};

std::atomic<int> callbacks{0};
void CountCallback(const void*, uint32_t, void*) { ++callbacks; }

class ClosedClient : public ReliabilityTest {
protected:
    void TearDown() override {
        held_.LetGo();
        ReliabilityTest::TearDown();
    }
    test_support::HeldCompletions held_;
};

// Found from outside: the read in flight at the close completes after
// ClientClose has returned, and its close notified the owner through the
// stored targets, signalling whatever event now has the old handle value.
TEST_F(ClosedClient, LateCompletionSignalsNoReusedEventAndPostsNothing) {
    host::LinkServer server(PipeOnlyServer());
    ASSERT_TRUE(server.Start()) << server.LastError();
    test_support::NotifyWindow window;
    int reusedValues = 0;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        SimLinkClient* client = nullptr;
        ASSERT_EQ(simlink::ClientOpen(&client, "closed client", window.get(), test_support::NotifyWindow::kMessage,
                                      event.get(), simlink::kNoConfiguration),
                  S_OK);
        ASSERT_EQ(::WaitForSingleObject(event.get(), 10000), WAIT_OBJECT_0) << "no open reply";
        callbacks = 0;
        ASSERT_EQ(simlink::ClientDispatch(client, &CountCallback, nullptr), S_OK);
        ASSERT_EQ(callbacks.load(), 1);
        ::ResetEvent(event.get());
        window.Take();

        // The read still in flight is held back until the owner has moved on.
        held_.Hold();
        ASSERT_EQ(simlink::ClientClose(client), S_OK);

        const HANDLE oldValue = event.get();
        event.reset();
        UniqueHandle reused(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        reusedValues += reused.get() == oldValue;
        held_.LetGo();
        ASSERT_TRUE(held_.WaitForHeldOne()) << "the held completion never ran";
        ASSERT_TRUE(AllClientsGone());

        EXPECT_EQ(::WaitForSingleObject(reused.get(), 0), WAIT_TIMEOUT)
            << "the closed client signalled an event it does not own";
        EXPECT_EQ(window.Take(), 0) << "the closed client posted to its owner's window";
        EXPECT_EQ(callbacks.load(), 1);
    }
    // Otherwise the rounds proved less than they claim.
    EXPECT_GT(reusedValues, 0) << "no event handle value was reused in " << kRounds << " rounds";
}

// Found from outside: ClientClose on one thread while the client's dispatch
// callback runs on another destroyed the client under the running dispatch;
// and the close must not return while that callback runs. The dispatch's own
// reference keeps the object alive, but only the close's wait keeps
// ClientClose from returning: the close's pauses are taken away (they only
// give completion threads time), so that nothing else holds it back.
TEST_F(ContractCounting, CloseWaitsForARunningCallbackAndKeepsTheClientAlive) {
    host::LinkServer server(PipeOnlyServer());
    ASSERT_TRUE(server.Start()) << server.LastError();
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SimLinkClient* client = nullptr;
    ASSERT_EQ(simlink::ClientOpen(&client, "closed under dispatch", nullptr, 0, event.get(),
                                  simlink::kNoConfiguration),
              S_OK);
    ASSERT_EQ(::WaitForSingleObject(event.get(), 10000), WAIT_OBJECT_0);
    simlink::osCalls.sleep = [](DWORD) {};

    struct Observed {
        SimLinkClient* client;
        std::atomic<bool> inCallback{false};
        std::atomic<bool> closeStarted{false};
        std::atomic<bool> destroyedUnderCallback{false};
        std::atomic<bool> closeReturned{false};
        std::atomic<bool> closeReturnedUnderCallback{false};
        std::atomic<int> callbacksAfterClose{0};
        std::atomic<int> calls{0};
        std::atomic<HRESULT> requestOnceClosing{S_OK};
    } observed;
    observed.client = client;
    static Observed* current;
    current = &observed;

    auto blocking = [](const void*, uint32_t, void*) {
        Observed& o = *current;
        if (o.closeReturned) ++o.callbacksAfterClose;
        ++o.calls;
        o.inCallback = true;
        // Until the close is under way, then long enough for it to have
        // destroyed the client, or returned, had it not waited.
        o.closeStarted = WaitUntil([&] { return o.client->ownerGate.closing(); });
        // A request begun once the close is under way is refused, not built
        // into a client about to be destroyed.
        o.requestOnceClosing = simlink::ClientSubscribeEvent(o.client, 1, "too late");
        const bool destroyed = WaitUntil([] { return simlink::clientCount.load() == 0; }, 1s);
        o.destroyedUnderCallback = destroyed;
        o.closeReturnedUnderCallback = o.closeReturned.load();
    };
    HRESULT dispatched = E_FAIL;
    std::thread dispatcher([&] { dispatched = simlink::ClientDispatch(client, blocking, nullptr); });
    ASSERT_TRUE(WaitUntil([&] { return observed.inCallback.load(); }));
    std::thread closer([&] {
        EXPECT_EQ(simlink::ClientClose(client), S_OK);
        observed.closeReturned = true;
    });
    dispatcher.join();
    closer.join();

    EXPECT_TRUE(observed.closeStarted) << "the close never got under way";
    EXPECT_FALSE(observed.destroyedUnderCallback) << "the client was destroyed under its callback";
    EXPECT_FALSE(observed.closeReturnedUnderCallback) << "ClientClose returned while the callback ran";
    EXPECT_EQ(observed.calls.load(), 1);
    EXPECT_EQ(observed.callbacksAfterClose.load(), 0);
    EXPECT_EQ(dispatched, S_OK);
    EXPECT_EQ(observed.requestOnceClosing.load(), E_FAIL);
    EXPECT_EQ(breaches.count(), Reported(1));
}

int contexts[2];
std::atomic<int> mismatched{0};
std::atomic<int> delivered{0};
// The first callback of the case queues one more message, lets the
// dispatch-all thread go and holds the owner's dispatch until that thread
// has handed the message over, so the two dispatches overlap at least once
// whatever the load. (A dispatch takes what is queued in one batch: only a
// message queued under it is left for the other thread.)
SimLinkClient* overlapped = nullptr;
std::atomic<bool> simulatorGo{false};
std::atomic<bool> overlapForced{false};
template <int Which>
void PairedCallback(const void*, uint32_t, void* context) {
    ++delivered;
    if (context != &contexts[Which]) ++mismatched;
    if (simulatorGo.load()) return;
    QueueEvent(*overlapped, 0);
    simulatorGo = true;
    overlapForced = WaitUntil([] { return delivered.load() == 2; });
}

// Found from outside: dispatch-all on one thread while a client stores its
// callback and context on another called the new callback with the old
// (at first, null) context. The pair must be seen whole or not at all.
TEST_F(ContractCounting, DispatchAllSeesTheCallbackWithItsOwnContext) {
    SimLinkClient* client = SimLinkClient::Create(simlink::ChannelTransport::Pipe);
    ASSERT_NE(client, nullptr);
    overlapped = client;
    mismatched = 0;
    delivered = 0;
    simulatorGo = false;
    overlapForced = false;
    std::atomic<bool> stop{false};
    std::thread simulator([&] {
        while (!simulatorGo) ::Sleep(1);
        while (!stop) {
            simlink::ClientDispatch(nullptr,
                                    reinterpret_cast<simlink::DispatchCallback>(simlink::kDispatchAllCallback),
                                    reinterpret_cast<void*>(simlink::kDispatchAllContext));
        }
    });
    constexpr int kRounds = 20000;
    for (int round = 0; round < kRounds; ++round) {
        QueueEvent(*client, static_cast<uint32_t>(round));
        QueueEvent(*client, static_cast<uint32_t>(round));
        if (round % 2 == 0)
            simlink::ClientDispatch(client, &PairedCallback<0>, &contexts[0]);
        else
            simlink::ClientDispatch(client, &PairedCallback<1>, &contexts[1]);
    }
    stop = true;
    simulator.join();
    simlink::UnlinkClient(client);
    client->Release();

    EXPECT_EQ(mismatched.load(), 0) << "of " << delivered.load() << " messages delivered";
    EXPECT_EQ(delivered.load(), 2 * kRounds + 1);
    ASSERT_TRUE(overlapForced) << "the dispatch-all thread never took the first round's second message";
    // Two threads dispatched one client at once, certainly in the first
    // round and by chance in others: said so where checks are on.
    if (simlink::kContractChecks) {
        EXPECT_GT(breaches.count(), 0);
    } else {
        EXPECT_EQ(breaches.count(), 0);
    }
}

// Found from outside: with requests made on several threads, one thread
// dispatching and another closing, the server got a request torn or cut
// short now and then, while its call had reported success. Here three
// threads take turns at the requests (one thread at a time, as the client's
// requests must be made), a fourth dispatches and the test's closes, all at
// once, round after round. A request under way when the close begins goes
// out whole first, and one begun after it is refused: every request that
// reported success reaches the server whole, and nothing else does.
//
// The close's pause before its drain, which gives the last writes time to
// reach the server before the handle goes (written bytes that the server
// had not read yet when the client's end closed were seen never to reach
// it, under Wine), waits here until the server has every byte the calls
// reported sent; its other pauses go.
namespace close_race {
host::LinkServer* server = nullptr;
SimLinkClient* closing = nullptr;
size_t connection = 0;
std::mutex turn;       // the request threads' turns; the pause takes it too
uint64_t sentNow = 0;  // requests that succeeded on this round's client, under turn
// Whether one has, read without the turn: the request threads take the
// turn back to back, and a test thread that queued for it could wait while
// they sent thousands of requests a round, all of which the server keeps
// (8.9 GB on two loaded cores).
std::atomic<bool> anySent{false};
// Each request carries many values: copying them into the request is the
// time between its reservation and its commit in which a close could meet
// it, wide enough that the rounds meet it now and then.
constexpr uint32_t kElements = 1024;
const double values[kElements] = {12.5};

bool AnySent() { return anySent.load(); }

void PauseUntilTheServerHasAll(DWORD ms) {
    if (ms != simlink::kPauseBeforeDrainMs || closing == nullptr) return;
    const std::lock_guard<std::mutex> mine(turn);
    const uint64_t bytes = sizeof(simlink::OpenRequest) + sizeof(simlink::SubscribeEventRequest) +
                           sentNow * (sizeof(simlink::SetObjectDataRequest) + sizeof values);
    server->WaitFor(
        [&](const host::Recording& r) {
            return r.connections.size() > connection && r.connections[connection].bytesReceived >= bytes;
        },
        10s);
}
}  // namespace close_race

TEST_F(ContractCounting, EveryRequestReportedSentArrivesWholeThroughAClose) {
    host::LinkServerOptions options = PipeOnlyServer();
    options.tickInterval = 1ms;  // the dispatcher has events to hand over
    host::LinkServer server(options);
    ASSERT_TRUE(server.Start()) << server.LastError();
    close_race::server = &server;
    simlink::osCalls.sleep = &close_race::PauseUntilTheServerHasAll;
    constexpr int kSenders = 3;
    const int rounds = CiOrSoak(200, 2000);
    std::vector<uint64_t> sent;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        SimLinkClient* client = nullptr;
        ASSERT_EQ(simlink::ClientOpen(&client, "close race", nullptr, 0, nullptr, simlink::kNoConfiguration), S_OK);
        ASSERT_EQ(simlink::ClientSubscribeEvent(client, 65, "1sec"), S_OK);
        // Held until the threads have stopped: their calls after the close
        // are refused, never a use after free.
        client->AddReference();
        close_race::sentNow = 0;
        close_race::anySent = false;
        std::atomic<bool> stop{false};
        std::thread dispatcher([&] {
            while (!stop) simlink::ClientDispatch(client, &CountCallback, nullptr);
        });
        std::vector<std::thread> senders;
        for (int i = 0; i < kSenders; ++i)
            senders.emplace_back([&] {
                while (!stop) {
                    const std::lock_guard<std::mutex> mine(close_race::turn);
                    const bool ok = simlink::ClientSetObjectData(client, 128, 0, 0, close_race::kElements,
                                                                 sizeof(double), close_race::values) == S_OK;
                    close_race::sentNow += ok;
                    if (ok) close_race::anySent = true;
                }
            });
        // The close begins once the first request is out, while the next
        // ones are under way. A yield, not WaitUntil's pause: in 2 ms the
        // threads send more than the round needs, all of which the close
        // then waits for.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!close_race::AnySent() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(close_race::AnySent());
        close_race::connection = static_cast<size_t>(round);
        close_race::closing = client;
        EXPECT_EQ(simlink::ClientClose(client), S_OK);
        close_race::closing = nullptr;
        stop = true;
        dispatcher.join();
        for (std::thread& sender : senders) sender.join();
        sent.push_back(close_race::sentNow);
        client->Release();
    }
    ASSERT_TRUE(server.WaitFor(
        [&](const host::Recording& r) {
            if (r.connections.size() != sent.size()) return false;
            for (const host::ConnectionInfo& c : r.connections)
                if (c.state == host::ConnectionState::Open) return false;
            return true;
        },
        30s))
        << "the server never saw every connection end";
    const host::Recording recording = server.Snapshot();
    for (size_t i = 0; i < sent.size(); ++i) {
        const host::ConnectionInfo& c = recording.connections[i];
        EXPECT_EQ(c.badFrames, 0u) << "round " << i << ": a request cut short";
        EXPECT_EQ(recording.CountRequests(i, host::RequestType::SetObjectData), sent[i]) << "round " << i;
        EXPECT_EQ(c.objectData.size(), sent[i]) << "round " << i << ": a request torn";
        if (HasFailure()) break;
    }
    server.Stop();
    // Whether a dispatch was under way when a close began is the scheduler's.
    EXPECT_LE(breaches.count(), Reported(rounds));
}

}  // namespace
}  // namespace reliability
