// One end of a connection used with plain blocking calls: the raw server's
// peers and the blocking raw link (RawSyncLink) both move their bytes through
// it, so the sender of every row and the cheapest baseline sender make the
// same calls.
//
// It holds a pipe handle or a socket, whichever was set (a socket when both
// are), and closes it when it is closed or destroyed. A transfer of 0 bytes
// or a failed call ends the connection: Read, ReadExact and Write return
// false and the stream keeps its handle until Close.
//
// Threads: one thread does the I/O; another may only cancel a blocking call
// (CancelSynchronousIo, shutdown) on the handle.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace bench {

struct BlockingStream {
    BlockingStream() = default;
    ~BlockingStream() { Close(); }
    BlockingStream(const BlockingStream&) = delete;
    BlockingStream& operator=(const BlockingStream&) = delete;

    // Whatever arrives next, at most `capacity` bytes; `*got` is how many.
    bool Read(uint8_t* buffer, size_t capacity, size_t* got);
    bool ReadExact(uint8_t* buffer, size_t size);
    // All of `data`, in as many calls as the handle takes.
    bool Write(const uint8_t* data, size_t size);
    void Close();

    HANDLE pipe = INVALID_HANDLE_VALUE;
    SOCKET socket = INVALID_SOCKET;
};

}  // namespace bench
