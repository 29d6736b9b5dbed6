// Test-only, linked into every test program run under Wine: each free() of
// the program's own code (the client linked in statically, the C++ runtime's
// operator delete, the tests) is first checked against the C runtime's heap,
// and a pointer that the heap does not hold as a block in use fails the
// program's run: a pointer into the middle of a block, or a block freed
// already. Wine's heap ignores such a free without a word, so without this
// check a suite stays green over it.
//
// The check asks the heap itself (HeapValidate of that one block), so blocks
// allocated before the check was installed, or by the C runtime inside its
// own routines, are known as well as any other. The free is then passed on
// as it came: the program behaves as it would without the check. Frees in
// other processes (simhost, the module loaded there) and the system DLLs'
// own frees are not seen.
#include "import_patch.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace test_support {
namespace {

using FreeRoutine = void (*)(void*);

FreeRoutine realFree = nullptr;
HANDLE crtHeap = nullptr;
std::atomic<int> badFrees{0};
std::atomic<void*> firstBadPointer{nullptr};
std::atomic<void*> firstBadCaller{nullptr};

void CheckedFree(void* block) {
    if (block != nullptr) {
        const DWORD saved = ::GetLastError();  // callers may be reading it across a free
        if (!::HeapValidate(crtHeap, 0, block)) {
            if (badFrees.fetch_add(1) == 0) {
                firstBadPointer = block;
                firstBadCaller = __builtin_return_address(0);
            }
        }
        ::SetLastError(saved);
    }
    realFree(block);
}

bool Install() {
    const HMODULE crt = ::GetModuleHandleW(L"msvcrt.dll");
    if (crt == nullptr) return false;
    auto* free = ::GetProcAddress(crt, "free");
    auto* heapHandle = ::GetProcAddress(crt, "_get_heap_handle");
    if (free == nullptr || heapHandle == nullptr) return false;
    realFree = reinterpret_cast<FreeRoutine>(reinterpret_cast<void*>(free));
    crtHeap = reinterpret_cast<HANDLE>(
        reinterpret_cast<intptr_t (*)()>(reinterpret_cast<void*>(heapHandle))());
    return import_patch::PatchImport("free", reinterpret_cast<void*>(&CheckedFree)) ==
           reinterpret_cast<void*>(free);
}

// Says at the end of the program's run what the check found; a failure here
// fails the run (and so the CTest case that ran it).
class HeapCheck : public ::testing::Environment {
public:
    explicit HeapCheck(bool installed) : installed_(installed) {}
    void SetUp() override { ASSERT_TRUE(installed_) << "the heap check could not take free() over"; }
    void TearDown() override {
        EXPECT_EQ(badFrees.load(), 0)
            << "free() was given pointers that the C runtime's heap does not hold as blocks in use "
               "(inside a block, or freed already); the first: "
            << firstBadPointer.load() << ", freed from " << firstBadCaller.load()
            << " (x86_64-w64-mingw32-addr2line -f -e PROGRAM.exe ADDRESS names the caller)";
    }

private:
    bool installed_;
};

// Before main: every free from the first test on is checked.
[[maybe_unused]] const ::testing::Environment* const heapCheck =
    ::testing::AddGlobalTestEnvironment(new HeapCheck(Install()));

}  // namespace
}  // namespace test_support
