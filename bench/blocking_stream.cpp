// The blocking calls of the benchmark's own ends: see blocking_stream.h.
#include "blocking_stream.h"

namespace bench {

// Returns as soon as some bytes are in, so callers must expect fewer than capacity.
bool BlockingStream::Read(uint8_t* buffer, size_t capacity, size_t* got) {
    *got = 0;
    if (socket == INVALID_SOCKET) {
        DWORD n = 0;
        if (!::ReadFile(pipe, buffer, static_cast<DWORD>(capacity), &n, nullptr) || n == 0) return false;
        *got = n;
        return true;
    }
    const int n = ::recv(socket, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0);
    // 0 means that the peer closed its end in order, a negative value that the call failed; both
    // end the stream.
    if (n <= 0) return false;
    *got = static_cast<size_t>(n);
    return true;
}

// Gathers short reads: 44 bytes may arrive as 20 and then 24. On false the buffer may already hold
// a part.
bool BlockingStream::ReadExact(uint8_t* buffer, size_t size) {
    for (size_t have = 0; have < size;) {
        size_t got = 0;
        if (!Read(buffer + have, size - have, &got)) return false;
        have += got;
    }
    return true;
}

bool BlockingStream::Write(const uint8_t* data, size_t size) {
    while (size > 0) {
        if (socket == INVALID_SOCKET) {
            DWORD n = 0;
            if (!::WriteFile(pipe, data, static_cast<DWORD>(size), &n, nullptr) || n == 0) return false;
            data += n;
            size -= n;
        } else {
            const int n = ::send(socket, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    return true;
}

// Resetting both members lets the destructor run after an explicit Close without closing a handle
// twice.
void BlockingStream::Close() {
    if (socket != INVALID_SOCKET) ::closesocket(socket);
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
    socket = INVALID_SOCKET;
    pipe = INVALID_HANDLE_VALUE;
}

}  // namespace bench
