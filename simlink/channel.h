// Channel: one connection to the simulator over a named pipe or a TCP socket,
// the base of SimLinkClient. Once connected, its handle is bound to the
// thread-pool completion mechanism; exactly one overlapped read is
// outstanding, at most one write is in flight and further sends wait in
// sendQueue, in order. A failed completion closes the channel and records a
// failure kind, the system error code and a status.
//
// Lifetime: refCount holds the creator's reference plus one per read or write
// in flight. Release() is the only place that drops one; the thread that
// brings it to 0 runs Teardown() and destroys the object (often a thread-pool
// thread, after the owner has already closed it).
//
// Lock order: the module's request lock, then sendLock, then sendQueue.lock.
#pragma once

#include "framing.h"
#include "message_queue.h"
#include "win_handles.h"

#include <simlink/results.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace simlink {

enum class ChannelTransport : uint32_t {
    Tcp = 0,   // Windows Sockets stream socket, IPv4 or IPv6
    Pipe = 1,  // named pipe opened as a client
};

enum class ChannelState : uint32_t {
    Closed = 0,  // completions ignored, no reads posted, nothing queued
    Open = 2,    // reads posted, sends accepted
};

// The kind of a close; None is an orderly close, every other kind a failure.
enum class ChannelFailure : uint32_t {
    None = 0,
    MessageTooLarge = 1,  // length prefix above maxMessageSize; code E_ABORT
    MessageTooSmall = 2,  // length prefix 1..3; code E_ABORT
    OutOfMemory = 3,      // no memory for an assembled message; code E_OUTOFMEMORY
    PeerClosed = 4,       // a successful completion of 0 bytes; code kStatusLinkFailed
    Disconnected = 5,     // remote disconnect, broken pipe, connection reset; that status
    Cancelled = 8,        // kStatusCancelled
    IoFailed = 9,         // any other failed status, or a read/write refused at once
};

// NTSTATUS values met in completions that end no connection. The codes
// recorded with failures are public, in results.h.
inline constexpr uint32_t kStatusSuccess = 0x00000000;
inline constexpr uint32_t kStatusBufferOverflow = 0x80000005;

inline constexpr DWORD kPipeBusyWaitMs = 5000;
inline constexpr size_t kPipeNameChars = 260;

class Channel;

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

// One overlapped operation. The completion routine is handed only the address
// of `overlapped`; the block is the first member, so FromOverlapped recovers
// the whole record with one cast.
struct IoOperation {
    OVERLAPPED overlapped;
    Channel* owner;
    bool isSend;              // false: recvOp, true: sendOp
    uint8_t* buffer;          // sendOp: the data of the write in flight (malloc'd), owned here
    UniqueHandle event;       // pipe channels: the operation's own event, copied into overlapped

    // Clears the block for a new operation, keeping the operation's event.
    void ClearOverlapped() noexcept;
    static IoOperation* FromOverlapped(OVERLAPPED* overlapped) noexcept;
};
static_assert(std::is_standard_layout_v<IoOperation>);
static_assert(offsetof(IoOperation, overlapped) == 0);

// Process-wide, changed atomically: channels are made, connected and
// destroyed on different threads.
extern std::atomic<int32_t> channelCount;        // Channel objects in existence
extern std::atomic<uint32_t> connectionCounter;  // source of connectionId: 1 .. 0xFFFFFFFF, 1, ...
// Read and written only by the opening and closing threads, never by completions.
extern bool winsockStarted;

// Starts Windows Sockets 2.0 once; true when it is started. A non-null
// `error` receives WSAStartup's result when it fails.
bool StartWinsock(uint32_t* error = nullptr) noexcept;

// Threads and guards:
//   fixed after construction: transport, owner/isSend of the two operations.
//   sendLock: state changes, connectionId, sending, sendOp (buffer, block,
//     event while a write may start), sendBuf and the start of every write.
//   sendQueue.lock: the queue's links only (taken inside sendLock, or alone).
//   receive side (receive, assembly, recvOp, recvBuf, recvFlags): no lock;
//     one read is outstanding, so one completion at a time touches them.
//   state, connectionId, failureKind, lastError, failureCode: atomics, read
//     without a lock by completions, dispatch and the request side.
//   pipe/socket: set by StartConnection, closed by Close after state became
//     Closed under sendLock (so no write starts on a closed handle).
class Channel {
public:
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // TCP: family 2 (IPv4) or 23 (IPv6), address and port as text.
    // Pipe: family unused, address the server machine (null or empty: "."),
    // port the pipe's name (null or empty: the simulator's standard pipe).
    // True when connected: the channel is Open and its first read posted.
    // On failure, a non-null `failure` says at which call and with what error.
    bool Connect(int32_t family, const wchar_t* address, const wchar_t* port,
                 uint32_t maxMessageSize, bool disableNagle,
                 ConnectFailure* failure = nullptr) noexcept;

    // Stores the connected handle (a SOCKET cast to HANDLE for TCP) and sets
    // up the receive state and sendLock. False, with nothing stored, when
    // there is no memory for the receive buffer or the assembly record.
    bool StartConnection(HANDLE handle, uint32_t maxMessageSize, bool disableNagle) noexcept;

    // Empties the send queue, takes a new connectionId, empties the receive
    // buffer and, for a pipe, creates the operations' events. Leaves state alone.
    virtual void ResetConnection();
    virtual void Close(ChannelFailure kind, uint32_t code);
    // Called on the completion thread for each assembled message.
    virtual int32_t OnMessage(MessageAssembly& assembly);
    // Room that OnMessage wants in front of each assembled message's bytes
    // (MessageAssembly::headroom); none unless a derived channel asks.
    virtual uint32_t AssemblyHeadroom() const noexcept { return 0; }
    virtual void OnIdle() {}

    // Posts the next read when Open.
    void PostReceive() noexcept;

    // The routine bound to every channel handle. Status and byte count are
    // taken from the OVERLAPPED block, not from the arguments (see channel.cpp).
    static void CALLBACK OnIoComplete(DWORD status, DWORD bytes, OVERLAPPED* overlapped);

    // Queues a message for writing and starts a write unless one is in flight.
    // False, with nothing queued, when the channel is not Open. The caller
    // keeps its own reference.
    bool QueueSend(const MessageRef& message) noexcept;
    // The same for a caller that holds a lock under which the owner must not
    // be notified (the request lock): a write refused at once leaves its
    // error in *startError, and the caller passes it to FailStart once its
    // lock is released.
    bool QueueSend(const MessageRef& message, DWORD* startError) noexcept;
    // Closes the channel for a read or write that the system refused at once:
    // as the completion status would for an end of the connection the status
    // table knows, else IoFailed with the error as an HRESULT. Never call it
    // with sendLock held.
    void FailStart(DWORD error);

    // With sendLock held: starts the next write. True when a write started.
    // A write refused at once gives its reference back and leaves its error
    // in *startError; the caller closes the channel after releasing sendLock.
    bool SendNext(bool fromCompletion, DWORD* startError) noexcept;

    // References: one per read or write in flight, taken here and dropped
    // by Release. True from Release when this was the last one: the object
    // is gone.
    void AddReference() noexcept;
    bool Release() noexcept;

    bool HasFailed() const noexcept { return failureKind.load() != ChannelFailure::None; }
    bool sendLockReady() const noexcept { return sendLock.has_value(); }

    // --- fields, in their order of declaration ---
    UniqueFile pipe;      // Pipe channels: the handle
    UniqueSocket socket;  // Tcp channels: the socket
    std::atomic<ChannelState> state{ChannelState::Closed};
    std::atomic<uint32_t> lastError{0};    // system error code when a failure closed the channel
    std::atomic<uint32_t> failureCode{0};  // the code given with that failure
    const ChannelTransport transport;
    MessageQueue sendQueue;                // holders waiting to be written
    bool sending = false;                  // a write is in flight
    ReceiveBuffer receive;                 // recvBuffer, recvCapacity, recvNext, recvEnd, maxMessageSize
    std::optional<CriticalSection> sendLock;  // created by StartConnection, deleted by Teardown
    MessageAssembly* assembly = nullptr;
    bool disableNagle = false;
    IoOperation recvOp{};
    WSABUF recvBuf{};
    DWORD recvBytes = 0;  // byte-count slot of WSARecv
    DWORD recvFlags = 0;
    IoOperation sendOp{};
    WSABUF sendBuf{};
    DWORD sendBytes = 0;  // byte-count slot of WSASend
    std::atomic<uint32_t> connectionId{0};  // current connection; 0 while closed
    std::atomic<int32_t> refCount{1};
    std::atomic<ChannelFailure> failureKind{ChannelFailure::None};
    // Set once the owner has closed the client for good. The close leaves
    // state Open again, so a completion that arrives after it checks this and
    // only gives its reference back: no read is posted, nobody is told.
    std::atomic<bool> retired{false};

protected:
    explicit Channel(ChannelTransport transport) noexcept;
    // Only through Release, after Teardown.
    virtual ~Channel();

    // The guard of sendLock, or none before StartConnection.
    std::optional<ScopedLock> LockSend() noexcept;
    // Sets state Open under sendLock: the last step of a derived ResetConnection.
    void MarkOpen() noexcept;

private:
    bool ConnectPipe(const wchar_t* address, const wchar_t* port, uint32_t maxMessageSize,
                     bool disableNagle, ConnectFailure* failure) noexcept;
    bool ConnectTcp(int32_t family, const wchar_t* address, const wchar_t* port,
                    uint32_t maxMessageSize, bool disableNagle, ConnectFailure* failure) noexcept;
    void HandleCompletion(IoOperation& operation, uint32_t status, uint32_t bytes);
    void Teardown() noexcept;
};

// Classifies a completion status: None for success, else the failure kind
// with which the channel closes.
ChannelFailure ClassifyStatus(ChannelTransport transport, uint32_t status) noexcept;
// The completion status that stands for the error of a read or write call
// that failed at once, when that error is an end of the connection the
// status table knows (a broken pipe, a reset, a cancel); none otherwise.
std::optional<uint32_t> StatusOfRefusedCall(ChannelTransport transport, DWORD error) noexcept;

// Builds a pipe name into a 260-character buffer, cutting it to 259.
void FormatPipeName(wchar_t (&name)[kPipeNameChars], const wchar_t* server,
                    const wchar_t* pipeName) noexcept;

}  // namespace simlink
