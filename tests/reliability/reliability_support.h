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

#include "no_client_left.h"
#include "process_census.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace reliability {

using test_support::Census;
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

inline void ExpectCensusBack(const Census& before, const Census& after, const char* what) {
    ASSERT_GE(before.handles, 0) << "the system handle table could not be read";
    ASSERT_GE(before.heapBytes, 0) << "a heap could not be walked";
    ASSERT_GE(before.crtBlocks, 0) << "the C runtime's heap could not be walked";
    EXPECT_LE(after.handles - before.handles, kHandleAllowance)
        << what << ": handles " << before.handles << " -> " << after.handles;
    EXPECT_LE(after.heapBytes - before.heapBytes, kHeapAllowance)
        << what << ": heap bytes " << before.heapBytes << " -> " << after.heapBytes;
    EXPECT_LE(after.crtBlocks - before.crtBlocks, kCrtBlockAllowance)
        << what << ": C runtime blocks " << before.crtBlocks << " -> " << after.crtBlocks;
}

// Failures recorded so far in the running test.
inline int FailuresSoFar() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Runs the scenario once to warm up, then `rounds` times, and checks that
// nothing was left behind each time and that the census came back. A run
// that failed would fail the same way again: the rounds end there, and the
// census, which needs all of them, is not compared.
inline void ExpectStable(int rounds, const std::function<void()>& scenario) {
    const int failures = FailuresSoFar();
    scenario();
    ExpectNoClientLeft();
    const Census before = QuietCensus();
    for (int round = 0; round < rounds; ++round) {
        if (FailuresSoFar() != failures) return;
        scenario();
        ExpectNoClientLeft();
    }
    if (FailuresSoFar() != failures) return;
    ExpectCensusBack(before, QuietCensus(), "after the rounds");
}

class ReliabilityTest : public ::testing::Test {
protected:
    void TearDown() override { ExpectNoClientLeft(); }
};

}  // namespace reliability
