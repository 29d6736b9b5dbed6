// Channel: one connection to the simulator over a named pipe or a TCP socket,
// the base of SimLinkClient. The transport is one stream (channel_stream.h),
// made by the channel's creator and owned from construction; the channel
// keeps the state, the references, framing and failure, and never asks
// which transport it has. Once connected, the stream's handle is bound to the
// thread-pool completion mechanism; exactly one overlapped read is
// outstanding, at most one write is in flight and further sends wait in
// the send path, in order. A failed completion closes the channel and records a
// failure kind, the system error code and a status.
//
// Coalesced writes: what waits to be written, and which bytes go next, is
// the send path's (send_path.h); the channel starts the writes it names and
// reports their completions back. A failed completion fails the
// connection, and with it every message the write carried and every one
// still queued: nothing is written twice.
//
// Lifetime: refCount holds the creator's reference plus one per read or write
// in flight. Release() is the only place that drops one; the thread that
// brings it to 0 runs Teardown() and destroys the object (often a thread-pool
// thread, after the owner has already closed it).
//
// Lock order: the module's request lock, then sendLock, then the send
// path's queue lock; writeStartLock is taken with none of them held.
#pragma once

#include "channel_stream.h"
#include "framing.h"
#include "message_queue.h"
#include "send_path.h"
#include "win_handles.h"

#include <simlink/results.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

namespace simlink {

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

// The public result of an operation that a channel's failure stopped: the
// code recorded with the failure when it is a failure code (negative), else
// E_FAIL. A failure that recorded no code (a close with a failure kind of a
// channel already closed) must never read as S_OK, which promises a sound
// connection. Every public operation that reports a failure goes through it.
HRESULT FailureResult(uint32_t recordedCode) noexcept;

// A failure as the channel meets it: the kind it closes with, the code
// recorded with it, and the system's error code there (lastError). It travels
// as one record from where the failure is met to where it is recorded.
struct ChannelFault {
    ChannelFailure kind;
    uint32_t code;
    uint32_t systemError;
};

class Channel;

// A write that the send path has begun under sendLock, to be started once
// the locks are let go: its bytes, and the connection they belong to.
struct BegunWrite {
    WriteBytes bytes;
    uint32_t connectionId = 0;
};

// One overlapped operation. The completion routine is handed only the address
// of `overlapped`; the block is the first member, so FromOverlapped recovers
// the whole record with one cast.
struct IoOperation {
    OVERLAPPED overlapped;
    Channel* owner;
    bool isSend;  // false: recvOp, true: sendOp

    // Clears the block for a new operation; a pipe stream puts its event in.
    void ClearOverlapped() noexcept { overlapped = OVERLAPPED{}; }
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
//   fixed after construction: transport, stream, owner/isSend of the two operations.
//   sendLock: state changes, connectionId, sendPath and the choice of each
//     write's bytes (BegunWrite).
//   writeStartLock: the start of every write (sendOp's block, the stream's
//     write side) and the stream's close, so that no write starts on a
//     handle closed under it. Taken with no other lock of the channel's held:
//     a write is begun under sendLock and started once sendLock (and the
//     caller's request lock) are let go, so no caller waits out another's
//     write start. One write is begun at a time (the send path's writing
//     flag), so the order of writes is the order they were begun.
//   receive side (receive, assembly, recvOp, the stream's read side): no
//     lock; one read is outstanding, so one completion at a time touches them.
//   state, connectionId, failureKind, lastError, failureCode: atomics, read
//     without a lock by completions, dispatch and the request side.
//   the stream's handle: set by Connect or StartConnection, closed by Close
//     under writeStartLock after state became Closed (and connectionId 0)
//     under sendLock; a begun write whose connectionId is no longer the
//     channel's is never started.
class Channel {
public:
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Family, address and port as StreamTarget describes them. True when connected: the channel is Open and its first read posted.
    // On failure, a non-null `failure` says at which call and with what error.
    bool Connect(int32_t family, const wchar_t* address, const wchar_t* port,
                 uint32_t maxMessageSize, bool disableNagle,
                 ConnectFailure* failure = nullptr) noexcept;

    // Hands the connected handle (a SOCKET cast to HANDLE for TCP) to the
    // stream and sets up the receive state and sendLock. False, with nothing
    // stored, when there is no memory for the receive buffer or the assembly
    // record.
    bool StartConnection(HANDLE handle, uint32_t maxMessageSize, bool disableNagle) noexcept;

    // Empties the send queue, takes a new connectionId, empties the receive
    // buffer (not once retired: a completion may still be framing in it) and
    // prepares the stream's operations (a pipe's events). Leaves state alone.
    virtual void ResetConnection();
    // Closes the channel and its stream. The codes of a failure are recorded
    // only by the close that ends an Open connection; one called from
    // outside brings no system error (lastError 0). Failures the channel
    // meets itself reach it through Fail, which records theirs first.
    virtual void Close(ChannelFailure kind, uint32_t code);
    // Called on the completion thread for each assembled message.
    virtual int32_t OnMessage(MessageAssembly& assembly);
    // Called on the completion thread once the messages of one read have all
    // been handed to OnMessage: before the next read is posted and before a
    // framing failure closes the channel, so that the messages a read
    // brought are passed on before anything that follows them.
    virtual void OnReadFramed() {}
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
    // keeps its own reference, and holds no lock of the channel's.
    bool QueueSend(const MessageRef& message) noexcept;
    // The same for a caller that holds a lock (the request lock): a write
    // that the message begins is left in *begun, and the caller passes it
    // to StartBegun once its lock is released.
    bool QueueSend(const MessageRef& message, BegunWrite* begun) noexcept;
    // Sends a copy of `size` bytes, as QueueSend would send a holder of them:
    // copied into the waiting batch while a write is in flight, else into a
    // holder of their own, written at once. For a caller that holds the
    // request lock, as the second QueueSend.
    enum class SendOutcome { Queued, Refused, NoMemory };  // NoMemory: nothing queued
    SendOutcome QueueSendBytes(const uint8_t* bytes, uint32_t size, BegunWrite* begun) noexcept;
    // Starts a write begun under sendLock, with no lock of the channel's or
    // the request lock held; nothing for an empty one, or one whose
    // connection has ended since. A write refused at once closes the channel
    // (FailStart). The caller holds a reference.
    void StartBegun(const BegunWrite& begun);
    // Closes the channel for a read or write that the system refused at once
    // with `error`: as the completion status would for an end of the
    // connection the stream names, else IoFailed with the error as an
    // HRESULT; lastError is `error`. Never call it with sendLock held.
    void FailStart(DWORD error);

    // References: one per read or write in flight, taken here and dropped
    // by Release. True from Release when this was the last one: the object
    // is gone.
    void AddReference() noexcept;
    bool Release() noexcept;

    bool HasFailed() const noexcept { return failureKind.load() != ChannelFailure::None; }
    bool sendLockReady() const noexcept { return sendLock.has_value(); }

    // --- fields, in their order of declaration ---
    // The one stream of `transport` (transport_stream.h), made with the
    // channel's creator and never null; the channel uses it as `stream`.
    const std::unique_ptr<ChannelStream> ownStream;
    std::atomic<ChannelState> state{ChannelState::Closed};
    std::atomic<uint32_t> lastError{0};    // system error code when a failure closed the channel
    std::atomic<uint32_t> failureCode{0};  // the code given with that failure
    const ChannelTransport transport;
    ChannelStream& stream;                 // *ownStream
    SendPath sendPath;                     // what waits to be written, and the write in flight
    ReceiveBuffer receive;                 // recvBuffer, recvCapacity, recvNext, recvEnd, maxMessageSize
    std::optional<CriticalSection> sendLock;  // created by StartConnection, deleted by Teardown
    std::optional<CriticalSection> writeStartLock;  // the same
    MessageAssembly* assembly = nullptr;
    bool disableNagle = false;
    IoOperation recvOp{};
    IoOperation sendOp{};
    std::atomic<uint32_t> connectionId{0};  // current connection; 0 while closed
    std::atomic<int32_t> refCount{1};
    std::atomic<ChannelFailure> failureKind{ChannelFailure::None};
    // Set once the owner has closed the client for good. The close leaves
    // state Open again, so a completion that arrives after it checks this and
    // only gives its reference back: no read is posted, nobody is told.
    std::atomic<bool> retired{false};

protected:
    // `streamOf` serves `transport` and is never null.
    Channel(ChannelTransport transport, std::unique_ptr<ChannelStream> streamOf) noexcept;
    // Only through Release, after Teardown.
    virtual ~Channel();

    // The guard of sendLock, or none before StartConnection.
    std::optional<ScopedLock> LockSend() noexcept;
    // The same for writeStartLock.
    std::optional<ScopedLock> LockWriteStart() noexcept;
    // Sets state Open under sendLock: the last step of a derived ResetConnection.
    void MarkOpen() noexcept;

private:
    // The receive buffer, the assembly record and the operations for a new
    // connection. False, with nothing changed, when there is no memory.
    bool StartReceiving(uint32_t maxMessageSize, bool disableNagle) noexcept;
    // None for a successful completion status, else the kind it closes with.
    ChannelFailure ClassifyStatus(uint32_t status) const noexcept;
    // Sets state Closed and connectionId 0; when that ends an Open
    // connection with a failure, records the fault's codes. failureKind is
    // stored in every case.
    void MarkClosed(const ChannelFault& fault) noexcept;
    // Records the fault, then closes through the virtual Close (so that a
    // derived channel hears of it). Never with sendLock held.
    void Fail(const ChannelFault& fault);
    void HandleCompletion(IoOperation& operation, uint32_t status, uint32_t bytes);
    // With sendLock held: the write of the bytes the send path names (none
    // when it names none), on the current connection.
    BegunWrite Begin(WriteBytes bytes) const noexcept;
    // With sendLock held: queues `message` as itself and begins a write
    // unless one is in flight.
    void QueueAlone(const MessageRef& message, BegunWrite* begun) noexcept;
    void Teardown() noexcept;
};

}  // namespace simlink
