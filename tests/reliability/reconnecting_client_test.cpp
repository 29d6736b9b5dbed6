// The reconnecting connection against `simhost serve` in a process of its
// own, killed and started again: the connection comes back and its set-up
// reaches the new server, it connects to a server that starts late, a close
// ends a wait at once and wakes nobody afterwards, and a hundred restarts
// leave the process's handles and heap where they were.
#include <simlink/reconnecting_client.h>

#include "channel.h"
#include "message_queue.h"
#include "os_calls.h"
#include "reliability_support.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using simlink::LinkEvent;
using simlink::LinkReport;
using simlink::ReconnectingClient;
using simlink::ReconnectOptions;

constexpr uint32_t kOneSecondEvent = 65;
constexpr wchar_t kServe[] = L"--no-tcp --tick-ms 5";

// The owner: what its three callbacks saw, counted without allocating (the
// hundred-restart case takes a census around them), and checked as they come.
struct Owner {
    static constexpr size_t kKinds = 6;
    std::array<uint32_t, kKinds> reports{};  // by LinkEvent
    std::vector<LinkReport>* reportLog = nullptr;  // every report, when a case wants them
    uint32_t connection = 0;      // the connection messages belong to now; 0 between two
    uint32_t eventsNow = 0;       // events of that connection
    uint32_t lastEventData = 0;   // the server's tick number in its last event
    uint32_t outOfOrder = 0;      // messages outside a connection, or not in the order sent
    bool openReplySeen = false;   // of the connection now
    HRESULT setUpResult = S_OK;   // what the set-up returns (after its requests)
    uint32_t setUps = 0;

    static HRESULT SetUp(simlink::SimLinkClient* client, void* context) {
        auto* self = static_cast<Owner*>(context);
        ++self->setUps;
        const HRESULT subscribed = simlink::ClientSubscribeEvent(client, kOneSecondEvent, "1sec");
        const HRESULT defined = simlink::ClientDefineDatum(client, 128, "ELECTRICAL BATTERY VOLTAGE", "Volts",
                                                           simlink::kDataTypeFloat64, 0.0f,
                                                           simlink::kUnassignedDatumId);
        if (subscribed != S_OK) return subscribed;
        if (defined != S_OK) return defined;
        return self->setUpResult;
    }

    static void OnMessage(const void* message, uint32_t size, void* context) {
        auto* self = static_cast<Owner*>(context);
        uint32_t kind = 0;
        simlink::ReadMessageKind(message, size, &kind);
        if (self->connection == 0) {
            ++self->outOfOrder;
            return;
        }
        if (kind == static_cast<uint32_t>(simlink::MessageKind::OpenReply)) {
            // The first message of each connection, and only that.
            self->outOfOrder += self->openReplySeen || self->eventsNow != 0;
            self->openReplySeen = true;
            return;
        }
        const std::optional<uint32_t> data = test_support::EventData(message, size);
        if (!data) return;
        // The server sends every subscriber each tick, numbered in turn.
        self->outOfOrder += !self->openReplySeen || (self->eventsNow != 0 && *data != self->lastEventData + 1);
        self->lastEventData = *data;
        ++self->eventsNow;
    }

    static void OnReport(const LinkReport& report, void* context) {
        auto* self = static_cast<Owner*>(context);
        if (static_cast<size_t>(report.event) < kKinds) ++self->reports[static_cast<size_t>(report.event)];
        if (self->reportLog != nullptr) self->reportLog->push_back(report);
        switch (report.event) {
            case LinkEvent::Connected:
            case LinkEvent::Reconnected:
                self->connection = report.connection;
                self->eventsNow = 0;
                self->openReplySeen = false;
                break;
            case LinkEvent::Lost:
                self->connection = 0;
                break;
            default:
                break;
        }
    }

    uint32_t Count(LinkEvent event) const { return reports[static_cast<size_t>(event)]; }
};

class Reconnecting : public ReliabilityTest {
protected:
    Reconnecting() : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    void TearDown() override {
        link_.Close();
        server_.Kill();
        simlink::osCalls = simlink::DefaultOsCalls();
        ReliabilityTest::TearDown();
    }

    // The close procedure's and the failed attempts' fixed pauses only give
    // completion threads time; the cases that run many cycles wait for what
    // they check instead.
    static void NoPauses() {
        simlink::osCalls.sleep = [](DWORD) {};
    }

    ReconnectOptions Options(uint32_t firstWaitMs, uint32_t longestWaitMs) {
        ReconnectOptions options;
        options.applicationName = "reconnecting";
        options.event = event_.get();
        options.setUp = &Owner::SetUp;
        options.onMessage = &Owner::OnMessage;
        options.onReport = &Owner::OnReport;
        options.context = &owner_;
        options.firstWaitMs = firstWaitMs;
        options.longestWaitMs = longestWaitMs;
        return options;
    }

    // The owner's loop: waits for its event and dispatches, until `done`
    // holds or `bound` passes. The wait is bounded too, so a missed signal
    // costs a moment, never the case.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            ::WaitForSingleObject(event_.get(), 50);
            link_.Dispatch();
        }
        return true;
    }

    // A few events of the connection now, the one numbered `connection`.
    bool EventsOf(uint32_t connection) {
        return PumpUntil([&] { return owner_.connection == connection && owner_.eventsNow >= 3; });
    }

    simlink::UniqueHandle event_;
    Owner owner_;
    ReconnectingClient link_;
    test_support::ServerProcess server_;
};

// What the server saw of the connection's requests, from its last line.
std::string RequestsSeen(test_support::ServerProcess& server) {
    const std::string seen = server.Stop();
    return seen.substr(0, seen.find(", object data"));
}

// The server killed outright and started again: the connection is lost after
// its last message, comes back, and the new server sees the set-up again.
// The close procedure keeps its pauses here, as an owner has them.
TEST_F(Reconnecting, ComesBackWhenTheServerIsKilledAndStartedAgain) {
    std::vector<LinkReport> log;
    owner_.reportLog = &log;
    ASSERT_TRUE(server_.Start(kServe)) << server_.said();
    ASSERT_EQ(link_.Open(Options(100, 800)), S_OK);
    ASSERT_TRUE(EventsOf(1));

    server_.Kill();
    ASSERT_TRUE(server_.Start(kServe)) << server_.said();
    ASSERT_TRUE(EventsOf(2)) << "the connection did not come back with its subscription";
    EXPECT_EQ(RequestsSeen(server_), "connections 1, requests 3, subscriptions 1, definitions 1")
        << "the new server sees the open and the set-up once";

    EXPECT_EQ(owner_.outOfOrder, 0u);
    EXPECT_EQ(owner_.setUps, 2u);
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.front().event, LinkEvent::Connected);
    EXPECT_EQ(log[1].event, LinkEvent::Lost);
    EXPECT_LT(log[1].result, 0) << "the failure's code";
    EXPECT_EQ(log[1].connection, 1u);
    EXPECT_EQ(log[2].event, LinkEvent::Waiting);
    EXPECT_EQ(log[2].waitMs, 100u) << "the first wait after a loss";
    EXPECT_EQ(log.back().event, LinkEvent::Reconnected);
    EXPECT_EQ(log.back().connection, 2u);
}

// Nothing listens at first; the server starts 3 s later. Every failed attempt
// is reported, and so is each wait: doubled from the first, never above the
// longest.
TEST_F(Reconnecting, ConnectsToAServerThatStartsLate) {
    NoPauses();
    std::vector<LinkReport> log;
    owner_.reportLog = &log;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(link_.Open(Options(100, 800)), S_FALSE);
    EXPECT_EQ(link_.Client(), nullptr);
    ASSERT_TRUE(PumpUntil([&] {
        if (!server_.running() && std::chrono::steady_clock::now() - start >= 3s) {
            EXPECT_TRUE(server_.Start(kServe)) << server_.said();
        }
        return owner_.Count(LinkEvent::Connected) == 1;
    }));
    ASSERT_TRUE(EventsOf(1));
    EXPECT_NE(link_.Client(), nullptr);
    EXPECT_EQ(RequestsSeen(server_), "connections 1, requests 3, subscriptions 1, definitions 1");

    uint32_t failed = 0;
    uint32_t expectedWait = 100;
    for (const LinkReport& report : log) {
        if (report.event == LinkEvent::AttemptFailed) {
            EXPECT_EQ(report.attempt, ++failed);
            EXPECT_LT(report.result, 0);
        } else if (report.event == LinkEvent::Waiting) {
            EXPECT_EQ(report.attempt, failed + 1);
            EXPECT_EQ(report.waitMs, expectedWait);
            expectedWait = std::min(expectedWait * 2, 800u);
        }
    }
    // 100 + 200 + 400 + 800 ms of waiting before the cap, and 3 s in all.
    EXPECT_GE(failed, 5u);
    EXPECT_EQ(log.back().event, LinkEvent::Connected);
    EXPECT_EQ(log.back().attempt, failed + 1);
    EXPECT_EQ(owner_.outOfOrder, 0u);
}

// A close during a wait ends it at once, however long it was to be.
TEST_F(Reconnecting, CloseEndsAWaitAtOnce) {
    ASSERT_EQ(link_.Open(Options(60000, 60000)), S_FALSE);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(link_.Close(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(link_.Dispatch(), E_FAIL) << "closed";
}

std::atomic<int> timersSet{0};
std::atomic<int> timersDeleted{0};
std::atomic<bool> deletesWaitForTheRoutine{true};

BOOL WINAPI RefusedTimer(PHANDLE, HANDLE, WAITORTIMERCALLBACK, PVOID, DWORD, DWORD, ULONG) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}
BOOL WINAPI CountedTimer(PHANDLE timer, HANDLE queue, WAITORTIMERCALLBACK routine, PVOID context, DWORD due,
                         DWORD period, ULONG flags) {
    ++timersSet;
    return ::CreateTimerQueueTimer(timer, queue, routine, context, due, period, flags);
}
BOOL WINAPI CountedTimerDelete(HANDLE queue, HANDLE timer, HANDLE completion) {
    ++timersDeleted;
    if (completion != INVALID_HANDLE_VALUE) deletesWaitForTheRoutine = false;
    return ::DeleteTimerQueueTimer(queue, timer, completion);
}

// The wake timer is the system's, reached through the call table: one that
// cannot be set leaves the owner polling (told at once, and again at each
// dispatch of the wait), and one that was set is deleted at the close, with
// a wait for its routine.
TEST_F(Reconnecting, TheWakeTimerIsSetAndClosedThroughTheCallTable) {
    NoPauses();
    simlink::osCalls.deleteTimerQueueTimer = &CountedTimerDelete;
    timersDeleted = 0;
    deletesWaitForTheRoutine = true;

    simlink::osCalls.createTimerQueueTimer = &RefusedTimer;
    ASSERT_EQ(link_.Open(Options(60000, 60000)), S_FALSE);
    EXPECT_EQ(::WaitForSingleObject(event_.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "told at once";
    EXPECT_EQ(link_.Dispatch(), S_FALSE);
    EXPECT_EQ(::WaitForSingleObject(event_.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "told again";
    EXPECT_EQ(link_.Close(), S_OK);
    EXPECT_EQ(timersDeleted.load(), 0) << "no timer was held";

    simlink::osCalls.createTimerQueueTimer = &CountedTimer;
    timersSet = 0;
    ASSERT_EQ(link_.Open(Options(60000, 60000)), S_FALSE);
    EXPECT_EQ(timersSet.load(), 1);
    EXPECT_EQ(link_.Dispatch(), S_FALSE);
    EXPECT_EQ(::WaitForSingleObject(event_.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a timer is set: the owner waits for it";
    EXPECT_EQ(link_.Close(), S_OK);
    EXPECT_EQ(timersDeleted.load(), 1);
    EXPECT_TRUE(deletesWaitForTheRoutine.load());
}

// After the close nothing signals the owner's event, though the wait would
// have ended meanwhile. Handle values are reused at once: the owner's event
// is closed and a new one, usually of the same value, is watched.
TEST_F(Reconnecting, CloseLeavesTheOwnersEventAlone) {
    NoPauses();
    ASSERT_EQ(link_.Open(Options(200, 200)), S_FALSE);
    EXPECT_EQ(link_.Close(), S_OK);
    const HANDLE old = event_.get();
    event_.reset();
    event_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (event_.get() != old) std::printf("the new event's value is not the old one's\n");
    EXPECT_EQ(::WaitForSingleObject(event_.get(), 800), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the wait's end was sent after the close";
}

// Only a failed result of the set-up fails its attempt: that connection is
// closed and a new one made and set up after the wait. Any success, S_FALSE
// too, keeps the connection it set up.
TEST_F(Reconnecting, OnlyAFailedSetUpIsAFailedAttempt) {
    NoPauses();
    struct Row {
        const char* name;
        HRESULT setUp;            // the first set-up's result; later ones give S_OK
        HRESULT open;             // what Open returns
        uint32_t failed;          // attempts reported failed
        const char* connections;  // the server's count
    };
    for (const Row& row : {Row{"failure", E_ABORT, S_FALSE, 1, "connections 2"},
                           Row{"success that is not S_OK", S_FALSE, S_OK, 0, "connections 1"}}) {
        SCOPED_TRACE(row.name);
        owner_ = Owner{};
        ASSERT_TRUE(server_.Start(kServe)) << server_.said();
        owner_.setUpResult = row.setUp;
        ASSERT_EQ(link_.Open(Options(50, 50)), row.open);
        EXPECT_EQ(owner_.Count(LinkEvent::AttemptFailed), row.failed);
        owner_.setUpResult = S_OK;
        ASSERT_TRUE(EventsOf(1));
        EXPECT_EQ(owner_.setUps, row.failed + 1);
        EXPECT_EQ(link_.Close(), S_OK);
        const std::string seen = server_.Stop();
        EXPECT_EQ(seen.substr(0, seen.find(", requests")), row.connections);
    }
}

struct BadOptions {
    const char* name;
    std::function<void(ReconnectOptions&)> change;
    HRESULT result;
};
void PrintTo(const BadOptions& c, std::ostream* os) { *os << c.name; }

class OpenRefuses : public Reconnecting, public ::testing::WithParamInterface<BadOptions> {};

// Refused before any attempt: nothing is open afterwards.
TEST_P(OpenRefuses, BadOptions) {
    ReconnectOptions options = Options(100, 800);
    GetParam().change(options);
    EXPECT_EQ(link_.Open(options), GetParam().result);
    EXPECT_EQ(owner_.Count(LinkEvent::AttemptFailed), 0u);
    EXPECT_EQ(link_.Dispatch(), E_FAIL) << "not open";
}

const std::string kLongName(256, 'n');

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRefuses,
    ::testing::Values(
        BadOptions{"NoApplicationName", [](ReconnectOptions& o) { o.applicationName = nullptr; }, E_INVALIDARG},
        BadOptions{"NameOf256Characters", [](ReconnectOptions& o) { o.applicationName = kLongName.c_str(); },
                   static_cast<HRESULT>(simlink::kTextTooLong)},
        BadOptions{"NoMessageCallback", [](ReconnectOptions& o) { o.onMessage = nullptr; }, E_INVALIDARG},
        BadOptions{"NoFirstWait", [](ReconnectOptions& o) { o.firstWaitMs = 0; }, E_INVALIDARG},
        BadOptions{"LongestBelowFirst", [](ReconnectOptions& o) { o.longestWaitMs = 99; }, E_INVALIDARG}),
    CaseName<BadOptions>);

// A hundred kills and restarts: each time the connection comes back and the
// new server sends events to its subscription; the process's handles and
// heap come back where they were.
TEST_F(Reconnecting, AHundredRestartsLeaveNothingBehind) {
    NoPauses();
    ASSERT_TRUE(server_.Start(kServe)) << server_.said();
    ASSERT_EQ(link_.Open(Options(10, 40)), S_OK);
    ASSERT_TRUE(EventsOf(1));
    uint32_t connection = 1;
    auto restart = [&](int times) {
        for (int i = 0; i < times && !HasFailure(); ++i) {
            server_.Kill();
            ASSERT_TRUE(server_.Start(kServe)) << "restart " << i << ": " << server_.said();
            ASSERT_TRUE(EventsOf(++connection)) << "restart " << i;
        }
    };
    restart(3);  // warm-up: the timer queue's thread, first-use allocations
    if (HasFailure()) return;
    const Census before = TakeCensus();
    const int restarts = CiOrSoak(100, 1000);
    const auto start = std::chrono::steady_clock::now();
    restart(restarts);
    if (HasFailure()) return;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const Census after = TakeCensus();
    // The connection alive at each census may or may not hold a batch block
    // (kept for its next coalesced write), as the timing of its replay went:
    // seen as 65,600 bytes more on two loaded cores. It is one block either
    // way, which the block count allows; anything left per restart is a
    // hundred blocks. The block comes from the C runtime's heap, so it is
    // one C runtime block beside the thread-pool threads' (seen: 5 more, with
    // the threads' allowance 4).
    constexpr int64_t kOneBatchBlock = int64_t{simlink::kHolderHeadroom} + simlink::kSendBatchBound;
    ExpectCensusBack(before, after, "after the restarts",
                     {kHandleAllowance, kHeapAllowance + kOneBatchBlock, kCrtBlockAllowance + 1});
    EXPECT_EQ(owner_.Count(LinkEvent::Reconnected), static_cast<uint32_t>(3 + restarts));
    EXPECT_EQ(owner_.outOfOrder, 0u);
    ReportFigure("seconds per restart", took.count() / restarts, "s");
}

}  // namespace
}  // namespace reliability
