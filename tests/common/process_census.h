// A count of what this process holds: its handles, the bytes and blocks in
// use on its heaps, its threads and its loaded modules. Under Wine GetProcessHandleCount returns 0 and the private bytes
// of GetProcessMemoryInfo are 0, so both are counted from the source: the
// system handle table (this process's rows) and a walk of every heap.
//
// Thread-pool threads come and go on their own schedule and each holds a
// handle or two of its own, so a census is a snapshot to compare against a
// baseline with a small, fixed allowance, never an exact figure.
//
// The C runtime keeps a heap of its own (under Wine, apart from the process
// heap on which the system's DLLs allocate). Its blocks are what the
// program's own code took with malloc and new: the client, the stand-in host
// and the tests. Between two quiet moments their count hardly moves, so a
// single block left behind per round shows there.
#pragma once

#include <windows.h>

#include <malloc.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

struct Census {
    int64_t handles = -1;     // -1: the handle table could not be read
    int64_t heapBytes = -1;   // -1: some heap could not be walked
    int64_t crtBlocks = -1;   // blocks in use on the C runtime's heap; -1: not walked
    int64_t heapBlocks = -1;  // blocks in use on every heap; -1: some heap could not be walked
    int64_t threads = -1;     // -1: no thread snapshot
    int64_t modules = -1;     // -1: no module snapshot
};

namespace census_detail {

// The extended handle table's layout (SystemExtendedHandleInformation, 64).
struct HandleEntry {
    void* object;
    ULONG_PTR processId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG handleAttributes;
    ULONG reserved;
};
struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
static_assert(sizeof(HandleEntry) == 40);
static_assert(offsetof(HandleTable, entries) == 16);

using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

inline int64_t CountHandles() {
    static const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return -1;
    std::vector<uint8_t> buffer(1 << 20);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(kSystemExtendedHandleInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == kStatusInfoLengthMismatch) {
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
            continue;
        }
        if (status < 0) return -1;
        const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
        const ULONG_PTR self = ::GetCurrentProcessId();
        int64_t mine = 0;
        for (ULONG_PTR i = 0; i < table->count; ++i) mine += table->entries[i].processId == self;
        return mine;
    }
    return -1;
}

struct HeapUse {
    int64_t bytes = 0;
    int64_t blocks = 0;
};

// False when the heap could not be walked.
inline bool WalkHeap(HANDLE heap, HeapUse& use) {
    if (!::HeapLock(heap)) return false;
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heap, &entry)) {
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
            use.bytes += entry.cbData;
            ++use.blocks;
        }
    }
    const DWORD error = ::GetLastError();
    ::HeapUnlock(heap);
    return error == ERROR_NO_MORE_ITEMS;
}

// Every heap of the process; {-1, -1} when one could not be walked.
inline HeapUse CountHeaps() {
    // Heaps may be created between the two calls; a few spare slots cover it.
    std::vector<HANDLE> heaps(::GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    HeapUse use;
    for (HANDLE heap : heaps) {
        if (!WalkHeap(heap, use)) return HeapUse{-1, -1};
    }
    return use;
}

inline int64_t CountCrtBlocks() {
    HeapUse use;
    return WalkHeap(reinterpret_cast<HANDLE>(::_get_heap_handle()), use) ? use.blocks : -1;
}

// This process's threads (TH32CS_SNAPTHREAD) or modules (TH32CS_SNAPMODULE)
// in a snapshot of the system's; -1 when none could be taken.
inline int64_t CountThreads() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = ::GetCurrentProcessId();
    int64_t mine = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        mine += entry.th32OwnerProcessID == self;
    ::CloseHandle(snapshot);
    return mine;
}
inline int64_t CountModules() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int64_t count = 0;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Module32FirstW(snapshot, &entry); more; more = ::Module32NextW(snapshot, &entry))
        ++count;
    ::CloseHandle(snapshot);
    return count;
}

}  // namespace census_detail

// The snapshots of threads and modules are taken after the handle table is
// read and closed before the heaps are walked, so neither counts the other.
inline Census TakeCensus() {
    Census census;
    census.handles = census_detail::CountHandles();
    census.threads = census_detail::CountThreads();
    census.modules = census_detail::CountModules();
    const census_detail::HeapUse heaps = census_detail::CountHeaps();
    census.heapBytes = heaps.bytes;
    census.heapBlocks = heaps.blocks;
    census.crtBlocks = census_detail::CountCrtBlocks();
    return census;
}

}  // namespace test_support
