// The census that every reliability case relies on sees what it must: a
// handle and a heap block of our own, and their release.
#include "process_census.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

namespace {

using test_support::TakeCensus;

TEST(Census, SeesHandlesAndHeapBlocksComeAndGo) {
    const auto before = TakeCensus();
    ASSERT_GT(before.handles, 0) << "no handle of this process found in the system table";
    ASSERT_GT(before.heapBytes, 0);
    ASSERT_GT(before.crtBlocks, 0);

    HANDLE events[3];
    for (HANDLE& event : events) event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    void* block = std::malloc(200000);
    ASSERT_NE(block, nullptr);
    const auto during = TakeCensus();
    EXPECT_EQ(during.handles - before.handles, 3);
    EXPECT_GE(during.heapBytes - before.heapBytes, 200000);
    EXPECT_EQ(during.crtBlocks - before.crtBlocks, 1);

    std::free(block);
    for (HANDLE event : events) ::CloseHandle(event);
    const auto after = TakeCensus();
    EXPECT_EQ(after.handles, before.handles);
    EXPECT_LT(after.heapBytes - before.heapBytes, 200000);
    EXPECT_EQ(after.crtBlocks, before.crtBlocks);
}

}  // namespace
