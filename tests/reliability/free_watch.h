// Test-only: what a figure read at the moment one object's storage is freed
// by operator delete. This program replaces the global operator delete
// (free_watch.cpp) with one that frees as the runtime's does, and first reads
// the figure when the block is the watched one. One watch at a time.
#pragma once

#include <cstdint>

namespace test_support {

using FreeFigure = int64_t (*)();

// From now on, the delete of `block` reads `figure` (a plain function: it
// runs inside operator delete, on whatever thread frees the block).
void WatchFree(const void* block, FreeFigure figure) noexcept;
// What the figure read as the block went; -1 while it has not gone.
int64_t WatchedFreeFigure() noexcept;

}  // namespace test_support
