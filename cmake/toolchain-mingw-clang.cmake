# Second compiler: clang targeting x86_64-w64-mingw32 with the MinGW headers,
# libraries and libstdc++. clang 14 does not find the MinGW libstdc++ headers on
# its own, hence the explicit -isystem paths.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_GCC_DIR /usr/lib/gcc/x86_64-w64-mingw32/12-posix)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${MINGW_GCC_DIR}/include/c++ -isystem ${MINGW_GCC_DIR}/include/c++/x86_64-w64-mingw32")
# libstdc++'s exception allocator and libgcc's emulated TLS need winpthread,
# which g++'s driver adds by itself and clang's does not; lld resolves archives
# in any order, so naming it among the flags is enough.
set(MINGW_CLANG_LINK "-fuse-ld=lld -static -L${MINGW_GCC_DIR} -lwinpthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${MINGW_CLANG_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${MINGW_CLANG_LINK}")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

