// Lifetime under faults and load: closes at awkward moments, the last
// reference dropped on a completion thread, many open and close cycles, and
// the overlaps that callers should avoid but that must not crash the
// simulator. Every case ends with nothing left: no client or channel object,
// and the process's handles and heap back where they were.
#include "dispatch.h"

#include "breach_counter.h"
#include "held_completions.h"
#include "os_calls.h"
#include "reliability_support.h"
#include "server_process.h"
#include <simlink/simlink.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using simlink::SimLinkClient;
using simlink::UniqueHandle;

void IgnoreMessage(const void*, uint32_t, void*) {}

// Opens a client on the standard pipe and dispatches its OpenReply; null
// when either failed. `event` is signalled for every message.
SimLinkClient* OpenPastTheReply(HANDLE event, simlink::DispatchCallback callback = &IgnoreMessage,
                                void* context = nullptr) {
    SimLinkClient* client = nullptr;
    if (simlink::ClientOpen(&client, "lifetime", nullptr, 0, event, simlink::kNoConfiguration) != S_OK)
        return nullptr;
    if (!WaitUntil([&] { return client->receiveQueue.count != 0; })) {
        ADD_FAILURE() << "no open reply";
    }
    EXPECT_EQ(simlink::ClientDispatch(client, callback, context), S_OK);
    return client;
}

double voltage = 12.5;

HRESULT SendVoltage(SimLinkClient* client) {
    return simlink::ClientSetObjectData(client, 128, 0, 0, 0, sizeof voltage, &voltage);
}

// True once no write is in flight or queued. A close cancels a write still
// in flight; its fixed pause before the drain is what normally gives the last
// flush time to go out, and these cases run without the pauses.
bool WritesDone(SimLinkClient* client) {
    return WaitUntil([client] {
        auto guard = client->sendLock->lock();
        return !client->sending;
    });
}

// The server runs in a process of its own, so that the census counts the
// client's handles and heap and nothing of the server's recording. It sends
// "1sec" every millisecond to the clients that subscribe.
class Lifetime : public ReliabilityTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start(L"--no-tcp --tick-ms 1 --instances 16"))
            << "simhost serve did not start: " << server_.said();
    }
    void TearDown() override {
        server_.Kill();
        ReliabilityTest::TearDown();
        simlink::osCalls = simlink::DefaultOsCalls();
    }
    // The close procedure's pauses only give completion threads time to run;
    // these cases wait for what they check instead.
    static void NoPauses() {
        simlink::osCalls.sleep = [](DWORD) {};
    }
    test_support::ServerProcess server_;
};

struct CloseCase {
    const char* name;
    std::function<void(SimLinkClient*)> beforeClose;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseWhile : public Lifetime, public ::testing::WithParamInterface<CloseCase> {};

// A close at each awkward moment, three times over: nothing left behind.
TEST_P(CloseWhile, LeavesNothingBehind) {
    const CloseCase& c = GetParam();
    ExpectStable(3, [&] {
        SimLinkClient* client = OpenPastTheReply(nullptr);
        ASSERT_NE(client, nullptr);
        c.beforeClose(client);
        EXPECT_EQ(simlink::ClientClose(client), S_OK);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseWhile,
    ::testing::Values(
        CloseCase{"AReadIsPending", [](SimLinkClient*) {}},
        CloseCase{"WritesAreQueued",
                  [](SimLinkClient* client) {
                      // Faster than the pipe takes them: most wait in the send queue.
                      for (int i = 0; i < 300; ++i) EXPECT_EQ(SendVoltage(client), S_OK);
                  }},
        CloseCase{"TheServerIsSending",
                  [](SimLinkClient* client) {
                      EXPECT_EQ(simlink::ClientSubscribeEvent(client, 65, "1sec"), S_OK);
                      EXPECT_TRUE(WaitUntil([&] { return client->receiveQueue.count > 20; }));
                  }}),
    CaseName<CloseCase>);

// The read in flight at the close is held back: ClientClose returns with the
// object still alive, and the completion thread that lets its reference go
// destroys it.
TEST_F(Lifetime, LastReferenceGoesOnACompletionThread) {
    test_support::HeldCompletions held;
    ExpectStable(3, [&] {
        SimLinkClient* client = OpenPastTheReply(nullptr);
        ASSERT_NE(client, nullptr);
        held.Hold();
        EXPECT_EQ(simlink::ClientClose(client), S_OK);
        EXPECT_EQ(simlink::clientCount.load(), 1) << "the held read keeps the object";
        EXPECT_EQ(simlink::firstClient, nullptr);
        held.LetGo();
        EXPECT_TRUE(held.WaitForHeldOne());
        EXPECT_TRUE(AllClientsGone());
    });
}

struct CycleCase {
    const char* name;
    int threads;
    int cycles;  // per thread
};
void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

class Cycles : public Lifetime, public ::testing::WithParamInterface<CycleCase> {};

// Open, a reply, a request and a close, over and over, on one thread or on
// several at once; the counters, handles and heap come back each time.
TEST_P(Cycles, OpenAndCloseOverAndOver) {
    const CycleCase& c = GetParam();
    NoPauses();
    const int cycles = CiOrSoak(c.cycles, c.cycles * 10);
    std::atomic<int> failures{0};
    auto run = [&](int count) {
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < count; ++i) {
                    SimLinkClient* client = OpenPastTheReply(nullptr);
                    if (client == nullptr) {
                        ++failures;
                        return;
                    }
                    if (SendVoltage(client) != S_OK || !WritesDone(client)) ++failures;
                    if (simlink::ClientClose(client) != S_OK) ++failures;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        ExpectNoClientLeft();
    };
    run(20);  // warm-up: thread-pool threads, first-use allocations
    const Census before = QuietCensus();
    run(cycles);
    ExpectCensusBack(before, QuietCensus(), c.name);
    EXPECT_EQ(failures.load(), 0);
    // Each close flushed its request before it let the connection go.
    const int opened = (20 + cycles) * c.threads;
    const std::string seen = server_.Stop();
    EXPECT_EQ(seen.substr(0, seen.find(", ticks")),
              "connections " + std::to_string(opened) + ", requests " + std::to_string(2 * opened) +
                  ", subscriptions 0, definitions 0, object data " + std::to_string(opened))
        << "every request of every cycle reaches the server";
}

INSTANTIATE_TEST_SUITE_P(Counts, Cycles,
                         ::testing::Values(CycleCase{"OneClient", 1, 1000},
                                           CycleCase{"FourClientsAtOnce", 4, 1000}),
                         CaseName<CycleCase>);

// Dispatch, requests and the close on three threads at once. The close waits
// for the dispatch and the request under way; the threads stop calling once
// the close has begun. The test holds a reference of its own until they
// have stopped, so that a late call of theirs is never a use after free of
// the test's making.
TEST_F(Lifetime, DispatchRequestsAndCloseOnThreeThreads) {
    NoPauses();
    const test_support::BreachCounter breaches;
    const int rounds = CiOrSoak(20, 20 * 10);
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        SimLinkClient* client = OpenPastTheReply(nullptr);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(simlink::ClientSubscribeEvent(client, 65, "1sec"), S_OK);
        client->AddReference();
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread dispatcher([&] {
            while (!stop) simlink::ClientDispatch(client, &IgnoreMessage, nullptr);
        });
        std::thread sender([&] {
            while (!stop) sent += SendVoltage(client) == S_OK;
        });
        EXPECT_TRUE(WaitUntil([&] { return sent.load() > 20; }));
        stop = true;
        EXPECT_EQ(simlink::ClientClose(client), S_OK);
        dispatcher.join();
        sender.join();
        client->Release();
    }
    // Whether a dispatch was still under way when a close began is up to the
    // scheduler; the overlap checks themselves are pinned elsewhere.
    ExpectNoClientLeft();
}

// A context that knows whether it is still the one its client was given.
struct Owner {
    static constexpr uint32_t kAlive = 0x0A11FE00;
    uint32_t magic = kAlive;
    std::atomic<int> messages{0};
};
std::atomic<int> strangers{0};
void OwnedCallback(const void*, uint32_t, void* context) {
    auto* owner = static_cast<Owner*>(context);
    if (owner == nullptr || owner->magic != Owner::kAlive) {
        ++strangers;
        return;
    }
    ++owner->messages;
}

// The simulator's dispatch-all runs all the time while clients open, are
// dispatched and close on two other threads.
TEST_F(Lifetime, DispatchAllWhileClientsOpenAndClose) {
    NoPauses();
    const test_support::BreachCounter breaches;
    strangers = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> passes{0};
    std::thread simulator([&] {
        while (!stop) {
            simlink::ClientDispatch(nullptr,
                                    reinterpret_cast<simlink::DispatchCallback>(simlink::kDispatchAllCallback),
                                    reinterpret_cast<void*>(simlink::kDispatchAllContext));
            ++passes;
        }
    });
    const int cycles = CiOrSoak(100, 100 * 20);
    std::atomic<int> failures{0};
    std::vector<std::thread> owners;
    for (int t = 0; t < 2; ++t) {
        owners.emplace_back([&] {
            // Kept to the end: a callback that reached a closed client's
            // owner must find it marked, not freed.
            std::vector<std::unique_ptr<Owner>> closed;
            for (int i = 0; i < cycles; ++i) {
                closed.push_back(std::make_unique<Owner>());
                Owner* owner = closed.back().get();
                SimLinkClient* client = OpenPastTheReply(nullptr, &OwnedCallback, owner);
                if (client == nullptr) {
                    ++failures;
                    return;
                }
                if (simlink::ClientClose(client) != S_OK) ++failures;
                // Anything that still reached this owner now would be a stranger.
                owner->magic = 0;
            }
        });
    }
    for (std::thread& thread : owners) thread.join();
    stop = true;
    simulator.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(strangers.load(), 0) << "a callback ran with a context not its own";
    EXPECT_GT(passes.load(), 0);
    ExpectNoClientLeft();
}

}  // namespace
}  // namespace reliability
