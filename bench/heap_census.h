// Heap blocks and bytes in use in this process, by walking every heap. Under
// Wine the private bytes of GetProcessMemoryInfo read 0, so memory is counted
// from the heaps themselves (as tests/common/process_census.h does for bytes).
// A census is a snapshot: compare two taken around the work to count, with
// nothing else of the process allocating in between.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace bench {

struct HeapCensus {
    int64_t blocks = -1;  // -1: some heap could not be walked
    int64_t bytes = -1;
};

struct HeapBlock {
    const void* address;
    uint64_t size;
    bool operator<(const HeapBlock& other) const { return address < other.address; }
};

// With `blocks`, also lists every busy block, up to the room reserved in it
// beforehand: the list must not allocate while the heaps are walked.
inline HeapCensus TakeHeapCensus(std::vector<HeapBlock>* blocks = nullptr) {
    if (blocks) blocks->clear();
    // Heaps may be created between the two calls; a few spare slots cover it.
    std::vector<HANDLE> heaps(::GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    HeapCensus census{0, 0};
    for (HANDLE heap : heaps) {
        if (!::HeapLock(heap)) return HeapCensus{};
        PROCESS_HEAP_ENTRY entry{};
        while (::HeapWalk(heap, &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0) continue;
            ++census.blocks;
            census.bytes += entry.cbData;
            if (blocks && blocks->size() < blocks->capacity())
                blocks->push_back(HeapBlock{entry.lpData, entry.cbData});
        }
        const DWORD error = ::GetLastError();
        ::HeapUnlock(heap);
        if (error != ERROR_NO_MORE_ITEMS) return HeapCensus{};
    }
    return census;
}

}  // namespace bench
