// The channel's transport seam: what a Channel asks of the system side of
// its one connection (connect, start a read or a write, name the end of the
// connection a refused call stands for, close), so that nothing in the
// channel asks which transport it has. One implementation for named pipes
// (pipe_stream.h), one for TCP sockets (socket_stream.h); each owns its
// handle and whatever its operations need besides the OVERLAPPED block.
//
// Threads: Open and Adopt on the opening thread before the connection is
// Open; StartRead on the thread that posts the read (one outstanding);
// StartWrite and Close under the channel's sendLock, or on a channel that
// nobody else reaches; Prepare from the channel's ResetConnection.
#pragma once

#include "win_handles.h"

#include <simlink/results.h>

#include <cstdint>
#include <optional>

namespace simlink {

enum class ChannelTransport : uint32_t {
    Tcp = 0,   // Windows Sockets stream socket, IPv4 or IPv6
    Pipe = 1,  // named pipe opened as a client
};

// NTSTATUS values met in completions that end no connection. The codes
// recorded with failures are public, in results.h.
inline constexpr uint32_t kStatusSuccess = 0x00000000;
inline constexpr uint32_t kStatusBufferOverflow = 0x80000005;
// NTSTATUS values of ends that the status table counts as plain I/O
// failures, named for the refusals that report the same ends.
inline constexpr uint32_t kStatusPipeDisconnected = 0xC00000B0;   // the server disconnected its pipe instance
inline constexpr uint32_t kStatusConnectionAborted = 0xC0000241;  // TCP: the connection was aborted on this side

// Where an attempt to connect stopped, and the system's error code there: for
// a tool that explains a failed open. Channel::Connect fills the stages from
// OpenPipe on; the open sequence the two before them.
enum class ConnectStage : uint32_t {
    None = 0,         // connected, or no connect was tried
    StartWinsock,     // Windows Sockets could not be started (error: WSAStartup's result)
    CreateClient,     // no memory for the attempt's client object
    OpenPipe,         // CreateFileW on the pipe's name
    WaitPipe,         // every instance busy, and WaitNamedPipeW gave up
    ResolveAddress,   // GetAddrInfoW on address and port (error: its result)
    CreateSocket,     // socket()
    ConnectSocket,    // connect()
    BindCompletion,   // BindIoCompletionCallback
    StartConnection,  // no memory for the receive buffer or the assembly record
};
struct ConnectFailure {
    ConnectStage stage = ConnectStage::None;
    uint32_t error = 0;  // Win32 or Windows Sockets error code
};

// A failed connect's return value, recording where it stopped for a caller that asked.
inline bool ConnectStopped(ConnectFailure* failure, ConnectStage stage, uint32_t error) noexcept {
    if (failure) *failure = ConnectFailure{stage, error};
    return false;
}

// What to connect to. TCP: family 2 (IPv4) or 23 (IPv6), address and port as
// text. Pipe: family unused, address the server machine (null or empty: "."),
// port the pipe's name (null or empty: the simulator's standard pipe).
struct StreamTarget {
    int32_t family;
    const wchar_t* address;
    const wchar_t* port;
};

class ChannelStream {
public:
    // Connects and binds the handle to `routine`, which then hears every
    // operation on it, one that completes at once included. True with the
    // handle held; false with nothing held, and *failure (when given) says
    // at which call and with what error.
    virtual bool Open(const StreamTarget& target, LPOVERLAPPED_COMPLETION_ROUTINE routine,
                      ConnectFailure* failure) noexcept = 0;
    // Takes over a handle connected and bound elsewhere (a SOCKET cast to
    // HANDLE for a socket stream), closing any it held.
    virtual void Adopt(HANDLE handle) noexcept = 0;
    // For each new connection: what its operations need besides their blocks.
    virtual void Prepare() noexcept {}
    // Switches Nagle's send coalescing off, where the transport has it.
    virtual void DisableNagle() noexcept {}

    // Start a read into [data, data + room) or a write of [data, data + size)
    // with the given (cleared) block. 0 when the operation was started or is
    // pending, and its completion will arrive; else the call's error, and
    // nothing will complete.
    virtual DWORD StartRead(OVERLAPPED& overlapped, uint8_t* data, uint32_t room) noexcept = 0;
    virtual DWORD StartWrite(OVERLAPPED& overlapped, const uint8_t* data, uint32_t size) noexcept = 0;
    // The completion status that names the same end of the connection as the
    // error of a read or write refused at once (a broken pipe, a reset, a
    // cancel); none when the error names no such end.
    virtual std::optional<uint32_t> StatusOfRefusal(DWORD error) const noexcept = 0;
    // Whether a read may end inside a message with its bytes good
    // (STATUS_BUFFER_OVERFLOW on a message-mode pipe).
    virtual bool ReadsEndInsideMessages() const noexcept = 0;

    // Ends the connection now, closing the handle: operations in flight come
    // back failed. Nothing on a stream that holds none.
    virtual void Close() noexcept = 0;

protected:
    ~ChannelStream() = default;
};

}  // namespace simlink
