// Scoped ownership of Windows resources: one unique-resource template for
// handles, sockets, registry keys and shell strings, and a critical section
// whose lock() hands out a guard. No bare EnterCriticalSection/Leave pairs or
// CloseHandle calls outside these types.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include <utility>

namespace simlink {

// Traits: type, the value that means "none", and how to close a real one.
template <typename Traits>
class UniqueResource {
public:
    using Type = typename Traits::Type;

    UniqueResource() noexcept = default;
    explicit UniqueResource(Type value) noexcept : value_(value) {}
    ~UniqueResource() { reset(); }

    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;

    Type get() const noexcept { return value_; }
    bool valid() const noexcept { return value_ != Traits::Invalid(); }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the value up without closing it.
    Type release() noexcept { return std::exchange(value_, Traits::Invalid()); }

    void reset(Type value = Traits::Invalid()) noexcept {
        Type old = std::exchange(value_, value);
        if (old != Traits::Invalid()) Traits::Close(old);
    }

    // For out-parameters: closes what is held and hands out the slot.
    Type* put() noexcept {
        reset();
        return &value_;
    }

private:
    Type value_ = Traits::Invalid();
};

struct FileHandleTraits {  // CreateFile results: INVALID_HANDLE_VALUE means none
    using Type = HANDLE;
    static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) noexcept { ::CloseHandle(h); }
};
struct KernelHandleTraits {  // events, threads: null means none
    using Type = HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::CloseHandle(h); }
};
struct SocketTraits {
    using Type = SOCKET;
    static Type Invalid() noexcept { return INVALID_SOCKET; }
    static void Close(Type s) noexcept { ::closesocket(s); }
};
struct RegKeyTraits {
    using Type = HKEY;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type k) noexcept { ::RegCloseKey(k); }
};
struct CoTaskStringTraits {  // strings handed out by the shell (SHGetKnownFolderPath)
    using Type = wchar_t*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type p) noexcept { ::CoTaskMemFree(p); }
};

using UniqueFile = UniqueResource<FileHandleTraits>;
using UniqueHandle = UniqueResource<KernelHandleTraits>;
using UniqueSocket = UniqueResource<SocketTraits>;
using UniqueRegKey = UniqueResource<RegKeyTraits>;
using UniqueCoTaskString = UniqueResource<CoTaskStringTraits>;

class CriticalSection;

// Holds a critical section from construction to destruction.
class [[nodiscard]] ScopedLock {
public:
    explicit ScopedLock(CRITICAL_SECTION* section) noexcept : section_(section) {
        ::EnterCriticalSection(section_);
    }
    ~ScopedLock() {
        if (section_) ::LeaveCriticalSection(section_);
    }
    ScopedLock(ScopedLock&& other) noexcept : section_(std::exchange(other.section_, nullptr)) {}
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    ScopedLock& operator=(ScopedLock&&) = delete;

private:
    CRITICAL_SECTION* section_;
};

// A Windows critical section, initialised with the spin count given and
// deleted with the object.
class CriticalSection {
public:
    explicit CriticalSection(DWORD spinCount = 0) noexcept {
        ::InitializeCriticalSectionAndSpinCount(&section_, spinCount);
    }
    ~CriticalSection() { ::DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    ScopedLock lock() noexcept { return ScopedLock(&section_); }

#ifndef NDEBUG
    // For assertions of the "caller holds the lock" kind.
    bool heldByThisThread() const noexcept {
        return reinterpret_cast<DWORD_PTR>(section_.OwningThread) ==
               static_cast<DWORD_PTR>(::GetCurrentThreadId());
    }
#endif

private:
    CRITICAL_SECTION section_;
};

// A slim reader/writer lock, usable from constant initialisation (a
// process-wide lock needs no start-up step). lockShared() and
// lockExclusive() hand out guards.
class SrwLock {
public:
    template <bool Exclusive>
    class [[nodiscard]] Guard {
    public:
        explicit Guard(SRWLOCK* lock) noexcept : lock_(lock) {
            if constexpr (Exclusive) ::AcquireSRWLockExclusive(lock_);
            else ::AcquireSRWLockShared(lock_);
        }
        ~Guard() {
            if constexpr (Exclusive) ::ReleaseSRWLockExclusive(lock_);
            else ::ReleaseSRWLockShared(lock_);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        SRWLOCK* lock_;
    };
    using SharedGuard = Guard<false>;
    using ExclusiveGuard = Guard<true>;

    constexpr SrwLock() noexcept = default;
    SrwLock(const SrwLock&) = delete;
    SrwLock& operator=(const SrwLock&) = delete;

    SharedGuard lockShared() noexcept { return SharedGuard(&lock_); }
    ExclusiveGuard lockExclusive() noexcept { return ExclusiveGuard(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

}  // namespace simlink
