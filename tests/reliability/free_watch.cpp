// The replaced operator delete behind free_watch.h. A file of its own, so that
// no caller sees it inlined next to the runtime's operator new.
#include "free_watch.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace test_support {
namespace {

std::atomic<const void*> watched{nullptr};
std::atomic<FreeFigure> watchedFigure{nullptr};
std::atomic<int64_t> seen{-1};

void NoteFree(void* block) noexcept {
    if (block == nullptr || block != watched.load()) return;
    seen = watchedFigure.load()();
    watched = nullptr;
}

}  // namespace

void WatchFree(const void* block, FreeFigure figure) noexcept {
    seen = -1;
    watchedFigure = figure;
    watched = block;
}

int64_t WatchedFreeFigure() noexcept { return seen.load(); }

}  // namespace test_support

// libstdc++'s operator new takes its memory from malloc, so free gives it back.
void operator delete(void* block) noexcept {
    test_support::NoteFree(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    test_support::NoteFree(block);
    std::free(block);
}
