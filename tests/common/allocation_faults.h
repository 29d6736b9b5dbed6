// Test-only: makes chosen heap allocations of this program fail.
//
// The program's own code (the client linked in statically, the C++ runtime's
// operator new, the tests) reaches malloc and realloc of the C runtime
// through the program's import table. The first ArmAllocationFault points
// those two import slots at the routines below, which pass every request on
// to the real ones, except those that match the armed fault: the same
// routine, the exact size and the right thread. So the product is untouched,
// memory always comes from the real allocator (free is left to heap_check.cpp), and
// the system's own DLLs allocate as usual. The slots are never put back:
// another thread may be inside a routine at any moment; disarmed, a request
// costs one atomic load more.
//
// Threads are told apart by a mark of their own (SetAllocationThreadMark,
// kept in a Win32 TLS slot, since the C++ runtime's thread-local storage may
// itself allocate): a fault applies either to the thread that armed it or to
// threads that carry its mark.
#pragma once

#include "import_patch.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace test_support {

enum class AllocationCall { Malloc, Realloc };  // operator new goes through malloc

inline constexpr int kEveryAllocation = INT_MAX;

struct AllocationFault {
    AllocationCall call = AllocationCall::Malloc;
    size_t size = 0;          // the size asked for: the new size for realloc
    uintptr_t threadMark = 0; // 0: the arming thread only; else threads with this mark
    int skip = 0;             // matching requests that still succeed first
    int count = 1;            // then this many fail (kEveryAllocation: all)
};

namespace allocation_detail {

using MallocRoutine = void* (*)(size_t);
using ReallocRoutine = void* (*)(void*, size_t);

// What every request looks at is atomic: requests come from any thread while
// the test arms and disarms. The counters are taken under `lock`, which only
// a request that matches the fault reaches.
struct State {
    CRITICAL_SECTION lock;
    DWORD markSlot = TLS_OUT_OF_INDEXES;
    MallocRoutine realMalloc = nullptr;
    ReallocRoutine realRealloc = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<AllocationCall> call{AllocationCall::Malloc};
    std::atomic<size_t> size{0};
    std::atomic<uintptr_t> threadMark{0};
    std::atomic<DWORD> armingThread{0};
    int skip = 0;    // under lock
    int count = 0;   // under lock
    int failed = 0;  // under lock
};

inline State& state() {
    static State s;
    return s;
}

inline uintptr_t ThreadMark() {
    const DWORD saved = ::GetLastError();  // TlsGetValue clears it; callers may be reading it
    const auto mark = reinterpret_cast<uintptr_t>(::TlsGetValue(state().markSlot));
    ::SetLastError(saved);
    return mark;
}

// True when this request is to fail.
inline bool Fails(AllocationCall call, size_t size) {
    State& s = state();
    if (!s.armed.load(std::memory_order_acquire)) return false;
    if (s.call.load() != call || s.size.load() != size) return false;
    const uintptr_t mark = s.threadMark.load();
    if (mark == 0 ? ::GetCurrentThreadId() != s.armingThread.load() : ThreadMark() != mark)
        return false;
    ::EnterCriticalSection(&s.lock);
    bool fail = false;
    if (!s.armed.load()) {
        // disarmed meanwhile
    } else if (s.skip > 0) {
        --s.skip;
    } else if (s.count > 0) {
        if (s.count != kEveryAllocation) --s.count;
        ++s.failed;
        fail = true;
    }
    ::LeaveCriticalSection(&s.lock);
    return fail;
}

inline void* Malloc(size_t size) {
    if (Fails(AllocationCall::Malloc, size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return state().realMalloc(size);
}

inline void* Realloc(void* block, size_t size) {
    if (Fails(AllocationCall::Realloc, size)) {
        errno = ENOMEM;
        return nullptr;  // the old block stays as it was
    }
    return state().realRealloc(block, size);
}

// Installs the two routines once; false when the program's import table has
// no malloc or realloc to take over.
inline bool Install() {
    static const bool installed = [] {
        State& s = state();
        ::InitializeCriticalSection(&s.lock);
        s.markSlot = ::TlsAlloc();
        if (s.markSlot == TLS_OUT_OF_INDEXES) return false;
        // The real routines are known before any request can reach a replacement.
        auto* mallocSlot = ::GetProcAddress(::GetModuleHandleW(L"msvcrt.dll"), "malloc");
        auto* reallocSlot = ::GetProcAddress(::GetModuleHandleW(L"msvcrt.dll"), "realloc");
        if (mallocSlot == nullptr || reallocSlot == nullptr) return false;
        s.realMalloc = reinterpret_cast<MallocRoutine>(reinterpret_cast<void*>(mallocSlot));
        s.realRealloc = reinterpret_cast<ReallocRoutine>(reinterpret_cast<void*>(reallocSlot));
        void* oldMalloc = import_patch::PatchImport("malloc", reinterpret_cast<void*>(&Malloc));
        void* oldRealloc = import_patch::PatchImport("realloc", reinterpret_cast<void*>(&Realloc));
        return oldMalloc == reinterpret_cast<void*>(s.realMalloc) &&
               oldRealloc == reinterpret_cast<void*>(s.realRealloc);
    }();
    return installed;
}

}  // namespace allocation_detail

// Takes the program's allocations over (once); false when they cannot be.
inline bool AllocationFaultsAvailable() { return allocation_detail::Install(); }

// Arms one fault in place of any armed before; false when allocations of
// this program cannot be taken over.
inline bool ArmAllocationFault(const AllocationFault& fault) {
    if (!allocation_detail::Install()) return false;
    auto& s = allocation_detail::state();
    ::EnterCriticalSection(&s.lock);
    s.armed.store(false);
    s.call.store(fault.call);
    s.size.store(fault.size);
    s.threadMark.store(fault.threadMark);
    s.armingThread.store(::GetCurrentThreadId());
    s.skip = fault.skip;
    s.count = fault.count;
    s.failed = 0;
    s.armed.store(true, std::memory_order_release);
    ::LeaveCriticalSection(&s.lock);
    return true;
}

inline void DisarmAllocationFault() {
    auto& s = allocation_detail::state();
    if (!allocation_detail::Install()) return;
    ::EnterCriticalSection(&s.lock);
    s.armed.store(false);
    ::LeaveCriticalSection(&s.lock);
}

// Requests failed since the fault was armed.
inline int FailedAllocations() {
    auto& s = allocation_detail::state();
    if (!allocation_detail::Install()) return 0;
    ::EnterCriticalSection(&s.lock);
    const int failed = s.failed;
    ::LeaveCriticalSection(&s.lock);
    return failed;
}

// Marks the calling thread (0: no mark) for faults that name a mark.
inline void SetAllocationThreadMark(uintptr_t mark) {
    if (!allocation_detail::Install()) return;
    const DWORD saved = ::GetLastError();
    ::TlsSetValue(allocation_detail::state().markSlot, reinterpret_cast<void*>(mark));
    ::SetLastError(saved);
}

// Armed for a scope.
class ScopedAllocationFault {
public:
    explicit ScopedAllocationFault(const AllocationFault& fault) : armed_(ArmAllocationFault(fault)) {}
    ~ScopedAllocationFault() { DisarmAllocationFault(); }
    ScopedAllocationFault(const ScopedAllocationFault&) = delete;
    ScopedAllocationFault& operator=(const ScopedAllocationFault&) = delete;

    bool armed() const { return armed_; }

private:
    bool armed_;
};

}  // namespace test_support
