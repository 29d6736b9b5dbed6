// What every reliability case ends with: nothing lost and nothing leaked. No
// client or channel object left, Windows Sockets cleaned up, and the
// process's handles and heap bytes back where they were.
//
// One run of a scenario cannot tell a leak from what Wine and the thread pool
// set up on first use, so stability is checked over rounds: the scenario runs
// once to warm up, the census is taken, the scenario runs `rounds` times more,
// and the census must come back within an allowance that does not grow with
// the rounds. A leak of one handle, one receive buffer or, on the C
// runtime's heap, one block of any size per round shows once the rounds
// outnumber the allowance.
#pragma once

#include "case_name.h"
#include "dispatch_recorder.h"
#include "no_client_left.h"
#include <simlink/simlink.h>
#include "process_census.h"
#include "soak_counts.h"
#include "wait_until.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace reliability {

using test_support::CaseName;
using test_support::Census;
using test_support::CiOrSoak;
using test_support::DispatchRecorder;
using test_support::EventData;
using test_support::TakeCensus;
using test_support::AllClientsGone;
using test_support::ExpectNoClientLeft;
using test_support::WaitUntil;

// Handles and heap bytes that may differ between two quiet moments of the
// process: thread-pool threads that start or end, and the allocations that
// go with them.
inline constexpr int64_t kHandleAllowance = 6;
inline constexpr int64_t kHeapAllowance = 48 * 1024;
// Blocks of the program's own code: threads of the program that end or start
// between the two moments may take a block of thread-local storage with them.
inline constexpr int64_t kCrtBlockAllowance = 4;

// Census after the objects of closed clients have gone (on completion
// threads, a little after the close returned).
inline Census QuietCensus() {
    AllClientsGone();
    return TakeCensus();
}

// How far a census may differ from its baseline.
struct Allowance {
    int64_t handles;
    int64_t heapBytes;
    int64_t crtBlocks;
};
inline constexpr Allowance kThreadPoolAllowance{kHandleAllowance, kHeapAllowance, kCrtBlockAllowance};

// For scenarios whose census comes back exactly once warmed up (measured:
// 0 handles and 0 bytes over dozens of rounds of the connection, server
// mid-stream and framing cases): a leak of one handle, one block, or a few
// hundred bytes, per round shows after two rounds. Such a scenario reports
// its figures after the rounds, since a recorded figure takes heap.
inline constexpr Allowance kExactAllowance{1, 1024, 1};

inline void ExpectCensusBack(const Census& before, const Census& after, const char* what,
                             Allowance allowance = kThreadPoolAllowance) {
    ASSERT_GE(before.handles, 0) << "the system handle table could not be read";
    ASSERT_GE(before.heapBytes, 0) << "a heap could not be walked";
    ASSERT_GE(before.crtBlocks, 0) << "the C runtime's heap could not be walked";
    EXPECT_LE(after.handles - before.handles, allowance.handles)
        << what << ": handles " << before.handles << " -> " << after.handles;
    EXPECT_LE(after.heapBytes - before.heapBytes, allowance.heapBytes)
        << what << ": heap bytes " << before.heapBytes << " -> " << after.heapBytes;
    EXPECT_LE(after.crtBlocks - before.crtBlocks, allowance.crtBlocks)
        << what << ": C runtime blocks " << before.crtBlocks << " -> " << after.crtBlocks;
}

// Failures recorded so far in the running test.
inline int FailuresSoFar() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Runs `warmUp`, then the scenario `rounds` times, and checks that nothing
// was left behind each time and that the census came back. A run that
// failed would fail the same way again: the rounds end there, and the
// census, which needs all of them, is not compared. A scenario too slow to
// run more than once or twice (a wait of seconds inside it) passes a quicker
// warm-up of its own that takes the same paths, so that what they set up on
// first use is not counted.
inline void ExpectStable(int rounds, const std::function<void()>& scenario,
                         const std::function<void()>& warmUp, Allowance allowance = kThreadPoolAllowance) {
    const int failures = FailuresSoFar();
    warmUp();
    ExpectNoClientLeft();
    const Census before = QuietCensus();
    for (int round = 0; round < rounds; ++round) {
        if (FailuresSoFar() != failures) return;
        scenario();
        ExpectNoClientLeft();
    }
    if (FailuresSoFar() != failures) return;
    ExpectCensusBack(before, QuietCensus(), "after the rounds", allowance);
}

// The scenario is its own warm-up: it runs once, then `rounds` times.
inline void ExpectStable(int rounds, const std::function<void()>& scenario,
                         Allowance allowance = kThreadPoolAllowance) {
    ExpectStable(rounds, scenario, scenario, allowance);
}

class ReliabilityTest : public ::testing::Test {
protected:
    void TearDown() override { ExpectNoClientLeft(); }
};

// A measured figure: written to the run's output and kept as a property of
// the case in the XML report. Figures are reported, never asserted.
inline void ReportFigure(const std::string& name, double value, const char* unit) {
    std::printf("[ figure   ] %s = %.6g %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
    ::testing::Test::RecordProperty(name, std::to_string(value) + " " + unit);
}

// The largest allocation that a process can hold, however it was made:
// the largest busy block on any heap, and the largest private memory region
// committed since the watch began. Wine keeps blocks above about half a MiB
// out of its heaps, in regions of their own, where a heap walk does not see
// them; the region scan does. Thread stacks (the regions with a guard page)
// are not allocations and are left out. Every number is in bytes, -1 when a
// heap could not be walked.
class AllocationWatch {
public:
    AllocationWatch() { baseline_ = Regions(); }

    static int64_t LargestHeapBlock() {
        std::vector<HANDLE> heaps(::GetProcessHeaps(0, nullptr) + 16);
        heaps.resize(::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
        int64_t largest = 0;
        for (HANDLE heap : heaps) {
            if (!::HeapLock(heap)) return -1;
            PROCESS_HEAP_ENTRY entry{};
            while (::HeapWalk(heap, &entry)) {
                if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0)
                    largest = std::max<int64_t>(largest, entry.cbData);
            }
            const DWORD error = ::GetLastError();
            ::HeapUnlock(heap);
            if (error != ERROR_NO_MORE_ITEMS) return -1;
        }
        return largest;
    }

    // The largest committed private region that did not exist at the start.
    int64_t LargestNewRegion() const {
        int64_t largest = 0;
        for (const Region& region : Regions()) {
            if (region.stack) continue;
            bool old = false;
            for (const Region& before : baseline_) old = old || before.base == region.base;
            if (!old) largest = std::max(largest, region.committed);
        }
        return largest;
    }

    int64_t Largest() const {
        const int64_t block = LargestHeapBlock();
        return block < 0 ? -1 : std::max(block, LargestNewRegion());
    }

private:
    struct Region {
        const void* base;
        int64_t committed;
        bool stack;
    };

    static std::vector<Region> Regions() {
        std::vector<Region> regions;
        MEMORY_BASIC_INFORMATION info{};
        for (const char* at = nullptr; ::VirtualQuery(at, &info, sizeof info) == sizeof info;
             at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
            if (info.Type != MEM_PRIVATE || info.State != MEM_COMMIT) continue;
            if (regions.empty() || regions.back().base != info.AllocationBase)
                regions.push_back(Region{info.AllocationBase, 0, false});
            regions.back().committed += static_cast<int64_t>(info.RegionSize);
            regions.back().stack = regions.back().stack || (info.Protect & PAGE_GUARD) != 0;
        }
        return regions;
    }

    std::vector<Region> baseline_;
};

// Messages waiting in a client's receive queue, counted under its lock.
inline uint32_t QueuedMessages(simlink::SimLinkClient& client) {
    auto guard = client.receiveQueue.lock.lock();
    return client.receiveQueue.count;
}

// The owner's side of one client: an auto-reset event the client signals for
// every message and failure, and a dispatch loop that waits on it.
class Dispatcher {
public:
    Dispatcher() : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    HANDLE event() const { return event_.get(); }

    // Dispatches with `callback` whenever the client signals, until `done`
    // holds after a dispatch or `bound` passes; the last dispatch's result.
    // The wait on the event is bounded too, so a missed signal costs a
    // moment, never the case.
    HRESULT DispatchUntil(simlink::SimLinkClient* client, simlink::DispatchCallback callback,
                          void* context, const std::function<bool(HRESULT)>& done,
                          std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        HRESULT result = S_OK;
        for (;;) {
            result = simlink::ClientDispatch(client, callback, context);
            if (done(result)) {
                satisfied_ = true;
                return result;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                satisfied_ = false;
                return result;
            }
            ::WaitForSingleObject(event_.get(), 20);
        }
    }
    // Whether the last DispatchUntil ended because its condition held.
    bool satisfied() const { return satisfied_; }

private:
    simlink::UniqueHandle event_;
    bool satisfied_ = false;
};

}  // namespace reliability
