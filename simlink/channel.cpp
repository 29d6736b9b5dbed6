// The channel: connect, the completion routine, the receive and send paths,
// the status table, close and the last release. Everything that differs
// between a pipe and a socket is the stream's. See channel.h for the guards
// of each field.
#include "channel.h"

#include "os_calls.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace simlink {

std::atomic<int32_t> channelCount{0};
std::atomic<uint32_t> connectionCounter{0};
bool winsockStarted = false;

namespace {

// 1, 2, ... 0xFFFFFFFF, 1, ...: never 0, never the same value twice in a row.
uint32_t NextConnectionId() noexcept {
    uint32_t current = connectionCounter.load();
    uint32_t next;
    do {
        next = current + 1;
        if (next == 0) next = 1;
    } while (!connectionCounter.compare_exchange_weak(current, next));
    return next;
}

// The failures that end a connection, by the completion status that reports
// them. A read or write refused at once is mapped to one of these statuses
// by its stream, so that the same end of a connection is reported the same
// way whichever of the two meets it first.
struct StatusKind {
    uint32_t status;
    ChannelFailure kind;
};
constexpr StatusKind kFailures[] = {
    {kStatusCancelled, ChannelFailure::Cancelled},
    {kStatusRemoteDisconnect, ChannelFailure::Disconnected},
    {kStatusPipeBroken, ChannelFailure::Disconnected},
    {kStatusConnectionReset, ChannelFailure::Disconnected},
};

// A failure met on a completion thread. A completion brings no system error
// code of its own beyond its status, so lastError is the thread's at that
// moment, as ClientLastError describes it. Nothing here sets it.
ChannelFault CompletionFault(ChannelFailure kind, uint32_t code) noexcept {
    return {kind, code, static_cast<uint32_t>(::GetLastError())};
}

}  // namespace

HRESULT FailureResult(uint32_t recordedCode) noexcept {
    return static_cast<int32_t>(recordedCode) < 0 ? static_cast<HRESULT>(recordedCode) : E_FAIL;
}

IoOperation* IoOperation::FromOverlapped(OVERLAPPED* block) noexcept {
    return reinterpret_cast<IoOperation*>(block);
}

ChannelFailure Channel::ClassifyStatus(uint32_t status) const noexcept {
    if (status == kStatusSuccess) return ChannelFailure::None;
    // A message-mode pipe read that ended inside a message: the bytes are
    // good and the rest comes with the next read.
    if (status == kStatusBufferOverflow)
        return stream.ReadsEndInsideMessages() ? ChannelFailure::None : ChannelFailure::IoFailed;
    for (const StatusKind& entry : kFailures)
        if (entry.status == status) return entry.kind;
    return ChannelFailure::IoFailed;
}

bool StartWinsock(uint32_t* error) noexcept {
    if (winsockStarted) return true;
    WSADATA data;
    const int started = osCalls.wsaStartup(MAKEWORD(2, 0), &data);
    if (started == 0) winsockStarted = true;
    if (error && started != 0) *error = static_cast<uint32_t>(started);
    return winsockStarted;
}

Channel::Channel(ChannelTransport transportKind, std::unique_ptr<ChannelStream> streamOf) noexcept
    : ownStream(std::move(streamOf)), transport(transportKind), stream(*ownStream) {
    recvOp.owner = this;
    recvOp.isSend = false;
    sendOp.owner = this;
    sendOp.isSend = true;
    channelCount.fetch_add(1);
}

// channelCount drops in Release, once the object is gone.
Channel::~Channel() {
    // The send path clears itself and deletes its lock as a member.
}

std::optional<ScopedLock> Channel::LockSend() noexcept {
    if (!sendLock) return std::nullopt;
    return std::optional<ScopedLock>(sendLock->lock());
}

std::optional<ScopedLock> Channel::LockWriteStart() noexcept {
    if (!writeStartLock) return std::nullopt;
    return std::optional<ScopedLock>(writeStartLock->lock());
}

void Channel::MarkOpen() noexcept {
    auto guard = LockSend();
    state.store(ChannelState::Open);
}

bool Channel::Connect(int32_t family, const wchar_t* address, const wchar_t* port,
                      uint32_t maxMessageSize, bool nagleOff, ConnectFailure* failure) noexcept {
    // The stream binds its handle before anything is allocated for it.
    if (!stream.Open(StreamTarget{family, address, port}, &Channel::OnIoComplete, failure)) return false;
    if (!StartReceiving(maxMessageSize, nagleOff)) {
        stream.Close();
        return ConnectStopped(failure, ConnectStage::StartConnection, ERROR_NOT_ENOUGH_MEMORY);
    }
    ResetConnection();
    PostReceive();
    return true;
}

bool Channel::StartConnection(HANDLE handle, uint32_t maxMessageSize, bool nagleOff) noexcept {
    if (!StartReceiving(maxMessageSize, nagleOff)) return false;
    stream.Adopt(handle);
    return true;
}

bool Channel::StartReceiving(uint32_t maxMessageSize, bool nagleOff) noexcept {
    // Everything that can fail comes first, so that a failure changes nothing.
    ReceiveBuffer fresh;
    fresh.maxMessageSize = maxMessageSize;
    if (!AllocateReceiveBuffer(fresh)) return false;
    MessageAssembly* record = new (std::nothrow) MessageAssembly{};
    if (!record) {
        FreeReceiveBuffer(fresh);
        return false;
    }
    record->headroom = AssemblyHeadroom();

    FreeReceiveBuffer(receive);
    receive = fresh;
    disableNagle = nagleOff;
    failureKind.store(ChannelFailure::None);

    recvOp.ClearOverlapped();
    sendOp.ClearOverlapped();
    sendPath.EndWrite();

    state.store(ChannelState::Closed);  // a derived ResetConnection makes it Open
    if (assembly) {
        FreeAssembly(*assembly);
        delete assembly;
    }
    assembly = record;
    if (!sendLock) sendLock.emplace(0);
    if (!writeStartLock) writeStartLock.emplace(0);
    return true;
}

void Channel::ResetConnection() {
    {
        auto guard = LockSend();
        // A write still in flight (the channel was closed under it) keeps its
        // bytes until its completion or the last release frees them: the
        // system may still be reading them.
        sendPath.Clear();
        connectionId.store(NextConnectionId());
    }
    // The close's reset (retired is set) leaves the receive side alone: a
    // read's completion that got past its check before the close may still
    // be framing in it on its own thread, and pointers reset under that loop
    // put recvNext past recvEnd, where framing finds "padding" for ever and
    // holds the completion thread. The last reference frees it.
    if (!retired.load()) ResetReceiveBuffer(receive);
    stream.Prepare();
}

int32_t Channel::OnMessage(MessageAssembly&) { return 0; }

void Channel::AddReference() noexcept { refCount.fetch_add(1, std::memory_order_relaxed); }

bool Channel::Release() noexcept {
    if (refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    Teardown();
    delete this;
    // The last step, after every member is destroyed and the storage freed:
    // the close procedure waits for the count to reach 0, and then the
    // simulator may unload the module. What is left of module code on this
    // thread is the return from here and from the completion routine.
    channelCount.fetch_sub(1);
    return true;
}

void Channel::Teardown() noexcept {
    FreeReceiveBuffer(receive);
    if (assembly) {
        FreeAssembly(*assembly);
        delete assembly;
        assembly = nullptr;
    }
    receive.recvNext = receive.recvEnd = nullptr;
    // What the stream still holds (the events of a pipe that was reset
    // after its close) goes before the object and its count do.
    stream.Close();
    // No operation is in flight at the last reference.
    sendPath.Reset();
    sendLock.reset();
    writeStartLock.reset();
}

void Channel::PostReceive() noexcept {
    if (state.load() != ChannelState::Open) return;
    const uint32_t room = static_cast<uint32_t>(
        receive.recvCapacity - (receive.recvEnd - receive.recvBuffer));
    recvOp.ClearOverlapped();

    AddReference();  // for the read, until its completion has been handled
    // A read that completes at once still arrives at OnIoComplete.
    const DWORD error = stream.StartRead(recvOp.overlapped, receive.recvEnd, room);
    if (error == 0) return;
    // Refused at once: nothing will complete. Close first, so that the owner
    // hears of it; the caller's reference keeps the object alive meanwhile.
    FailStart(error);
    Release();
}

void Channel::FailStart(DWORD error) {
    // An end of the connection that a completion would have reported is
    // reported as that completion would; anything else as IoFailed with the
    // error as an HRESULT.
    if (const std::optional<uint32_t> status = stream.StatusOfRefusal(error)) {
        Fail({ClassifyStatus(*status), *status, error});
        return;
    }
    const HRESULT code = FailureResult(static_cast<uint32_t>(HRESULT_FROM_WIN32(error)));
    Fail({ChannelFailure::IoFailed, static_cast<uint32_t>(code), error});
}

void CALLBACK Channel::OnIoComplete(DWORD, DWORD, OVERLAPPED* overlapped) {
    if (!overlapped) return;
    IoOperation* operation = IoOperation::FromOverlapped(overlapped);
    // The block holds the truth on every platform: Internal is the NTSTATUS
    // and InternalHigh the bytes transferred. Windows passes the same values
    // as arguments; Wine passes a Win32 error code (109, 233, 995...) and 0
    // bytes whenever the status is not success. So the arguments are ignored.
    const uint32_t status = static_cast<uint32_t>(overlapped->Internal);
    const uint32_t bytes = static_cast<uint32_t>(overlapped->InternalHigh);
    Channel* channel = operation->owner;
    try {
        channel->HandleCompletion(*operation, status, bytes);
    } catch (...) {
        // Nothing may leave a thread-pool callback; the reference still goes.
    }
    channel->Release();  // the completed operation's reference
}

void Channel::HandleCompletion(IoOperation& operation, uint32_t status, uint32_t bytes) {
    if (retired.load() || state.load() == ChannelState::Closed) return;

    const ChannelFailure failure = ClassifyStatus(status);
    if (failure != ChannelFailure::None) {
        Fail(CompletionFault(failure, status));
        return;
    }
    if (bytes == 0) {
        Fail(CompletionFault(ChannelFailure::PeerClosed, kStatusLinkFailed));
        return;
    }

    if (operation.isSend) {
        BegunWrite begun;
        {
            auto guard = LockSend();
            // Closed since the completion looked: its handle may be gone.
            if (state.load() != ChannelState::Open)
                sendPath.EndWrite();
            else
                begun = Begin(sendPath.Continued(bytes));
        }
        StartBegun(begun);
        return;
    }

    receive.recvEnd += bytes;
    FrameResult result;
    while ((result = ExtractMessage(receive, *assembly)) == FrameResult::Ready) OnMessage(*assembly);
    OnReadFramed();
    switch (result) {
    case FrameResult::NeedMore:
        PostReceive();
        return;
    case FrameResult::TooLarge:
        Fail(CompletionFault(ChannelFailure::MessageTooLarge, kCodeAbort));
        return;
    case FrameResult::TooSmall:
        Fail(CompletionFault(ChannelFailure::MessageTooSmall, kCodeAbort));
        return;
    case FrameResult::NoMemory:
        Fail(CompletionFault(ChannelFailure::OutOfMemory, kCodeOutOfMemory));
        return;
    case FrameResult::Ready:
        return;
    }
}

bool Channel::QueueSend(const MessageRef& message) noexcept {
    BegunWrite begun;
    const bool queued = QueueSend(message, &begun);
    StartBegun(begun);
    return queued;
}

bool Channel::QueueSend(const MessageRef& message, BegunWrite* begun) noexcept {
    *begun = BegunWrite{};
    auto guard = LockSend();
    if (state.load() != ChannelState::Open) return false;
    // The caller keeps its reference, and lets go of the holder once its
    // bytes are in the batch.
    if (sendPath.Append(message->data, message->size, connectionId.load())) return true;
    QueueAlone(message, begun);
    return true;
}

Channel::SendOutcome Channel::QueueSendBytes(const uint8_t* bytes, uint32_t size, BegunWrite* begun) noexcept {
    *begun = BegunWrite{};
    auto guard = LockSend();
    if (state.load() != ChannelState::Open) return SendOutcome::Refused;
    if (sendPath.Append(bytes, size, connectionId.load())) return SendOutcome::Queued;
    const MessageRef message = CopyMessage(bytes, size, connectionId.load());
    if (!message) return SendOutcome::NoMemory;
    QueueAlone(message, begun);
    return SendOutcome::Queued;
}

void Channel::QueueAlone(const MessageRef& message, BegunWrite* begun) noexcept {
    assert(sendLock && sendLock->heldByThisThread());
    sendPath.Queue(message);
    // The running write's completion goes on with it.
    if (!sendPath.writing()) *begun = Begin(sendPath.Next());
}

BegunWrite Channel::Begin(WriteBytes bytes) const noexcept {
    assert(sendLock && sendLock->heldByThisThread());
    return bytes ? BegunWrite{bytes, connectionId.load()} : BegunWrite{};
}

void Channel::StartBegun(const BegunWrite& begun) {
    if (!begun.bytes) return;
    DWORD error;
    {
        auto startGuard = writeStartLock->lock();
        // Closed since the write was begun (connectionId 0), or closed and
        // reset for a new connection: the handle may be gone or another's,
        // and the bytes are the old connection's, dropped with it.
        if (connectionId.load() != begun.connectionId) return;
        sendOp.ClearOverlapped();
        AddReference();  // for the write, until its completion has been handled
        error = stream.StartWrite(sendOp.overlapped, begun.bytes.data, begun.bytes.size);
        if (error == 0) return;
    }
    // Refused at once: nothing is in flight, and the bytes it carried are
    // dropped with the connection. Never the last reference: the caller
    // (QueueSend's, or the completing write's) holds one.
    {
        auto guard = LockSend();
        if (connectionId.load() == begun.connectionId) sendPath.EndWrite();
    }
    Release();
    FailStart(error);
}

void Channel::MarkClosed(const ChannelFault& fault) noexcept {
    ChannelState old;
    {
        auto guard = LockSend();
        old = state.exchange(ChannelState::Closed);
        connectionId.store(0);
    }
    if (old != ChannelState::Closed && fault.kind != ChannelFailure::None) {
        lastError.store(fault.systemError);
        failureCode.store(fault.code);
    }
    // Recorded before the handle goes, so that anyone who sees the connection
    // end (the peer, a request on another thread) finds the failure already
    // there. On a closed channel only an orderly close changes it (it clears
    // the kind but keeps lastError and failureCode): a failure met after the
    // close (a read restarted on the completion thread just as another
    // thread shut the socket down) is not the connection's end, which the
    // first one recorded with its codes.
    if (old != ChannelState::Closed || fault.kind == ChannelFailure::None) failureKind.store(fault.kind);
}

void Channel::Fail(const ChannelFault& fault) {
    // The close that ends the connection records this fault's codes; the
    // Close that follows finds the channel Closed and records nothing more.
    MarkClosed(fault);
    Close(fault.kind, fault.code);
}

void Channel::Close(ChannelFailure kind, uint32_t code) {
    MarkClosed({kind, code, 0});
    // Once Closed under sendLock no write is begun, and one begun before is
    // started under writeStartLock or not at all: the handle may go once
    // that lock is had. A stream already closed has nothing to do.
    auto startGuard = LockWriteStart();
    stream.Close();
}

}  // namespace simlink
