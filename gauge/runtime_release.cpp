// The runtime's memory given back at unload; see runtime_release.h.
#include "runtime_release.h"

#include <version>  // defines __GLIBCXX__ with libstdc++, for GCC and clang alike

#if defined(__GLIBCXX__)
// Defined in libstdc++ (eh_alloc.cc) for leak checkers, which call it before
// they count, and declared in none of its public headers.
namespace __gnu_cxx {
void __freeres() noexcept;
}
#endif

void release_runtime_memory() noexcept {
#if defined(__GLIBCXX__)
    __gnu_cxx::__freeres();
#endif
}
