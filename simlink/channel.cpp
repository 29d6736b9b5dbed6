// The channel: connect, the completion routine, the receive and send paths,
// close and the last release. See channel.h for the guards of each field.
#include "channel.h"

#include "host_identity.h"
#include "os_calls.h"

#include <ws2tcpip.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>

namespace simlink {

std::atomic<int32_t> channelCount{0};
std::atomic<uint32_t> connectionCounter{0};
bool winsockStarted = false;

namespace {

// Both ERROR_IO_PENDING and WSA_IO_PENDING: the operation goes on in the background.
constexpr DWORD kIoPending = 997;

struct AddrInfoTraits {
    using Type = ADDRINFOW*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type list) noexcept { osCalls.freeAddrInfo(list); }
};
using UniqueAddrInfo = UniqueResource<AddrInfoTraits>;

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

void CreateOperationEvent(IoOperation& operation) noexcept {
    HANDLE event = osCalls.createEvent(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
        // The client's one line of diagnostic output; the channel goes on
        // without this event.
        std::printf("CreateEvent failed with %d.\n", static_cast<int>(::GetLastError()));
        std::fflush(stdout);
    }
    operation.event.reset(event);
}

}  // namespace

void IoOperation::ClearOverlapped() noexcept {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
}

IoOperation* IoOperation::FromOverlapped(OVERLAPPED* block) noexcept {
    return reinterpret_cast<IoOperation*>(block);
}

namespace {

// The failures that end a connection, as a completion reports them (the
// NTSTATUS in the OVERLAPPED block) and as a read or write call that fails at
// once reports them (its Win32 or Windows Sockets error): one table, so that
// the same end of a connection is reported the same way whichever of the two
// meets it first.
struct StatusKind {
    uint32_t status;
    ChannelFailure kind;
    DWORD pipeError;    // ReadFile/WriteFile, or 0
    DWORD socketError;  // WSARecv/WSASend, or 0
};
constexpr StatusKind kFailures[] = {
    {kStatusCancelled, ChannelFailure::Cancelled, ERROR_OPERATION_ABORTED, WSA_OPERATION_ABORTED},
    {kStatusRemoteDisconnect, ChannelFailure::Disconnected, ERROR_NETNAME_DELETED, WSAEDISCON},
    {kStatusPipeBroken, ChannelFailure::Disconnected, ERROR_BROKEN_PIPE, 0},
    {kStatusConnectionReset, ChannelFailure::Disconnected, 0, WSAECONNRESET},
};

}  // namespace

ChannelFailure ClassifyStatus(ChannelTransport transport, uint32_t status) noexcept {
    if (status == kStatusSuccess) return ChannelFailure::None;
    // A message-mode pipe read that ended inside a message: the bytes are
    // good and the rest comes with the next read. A stream socket never
    // legitimately reports it.
    if (status == kStatusBufferOverflow)
        return transport == ChannelTransport::Pipe ? ChannelFailure::None : ChannelFailure::IoFailed;
    for (const StatusKind& entry : kFailures)
        if (entry.status == status) return entry.kind;
    return ChannelFailure::IoFailed;
}

std::optional<uint32_t> StatusOfRefusedCall(ChannelTransport transport, DWORD error) noexcept {
    for (const StatusKind& entry : kFailures) {
        const DWORD known = transport == ChannelTransport::Pipe ? entry.pipeError : entry.socketError;
        if (known != 0 && known == error) return entry.status;
    }
    return std::nullopt;
}

void FormatPipeName(wchar_t (&name)[kPipeNameChars], const wchar_t* server,
                    const wchar_t* pipeName) noexcept {
    const wchar_t* format = pipeName ? hostsim::kNamedPipeFormat : hostsim::kStandardPipeFormat;
    const wchar_t* arguments[2] = {server, pipeName};
    size_t argument = 0;
    size_t out = 0;
    constexpr size_t kLimit = kPipeNameChars - 1;
    for (const wchar_t* f = format; *f != L'\0' && out < kLimit; ++f) {
        if (f[0] == L'%' && f[1] == L's') {
            const wchar_t* text = argument < 2 && arguments[argument] ? arguments[argument] : L"";
            ++argument;
            while (*text != L'\0' && out < kLimit) name[out++] = *text++;
            ++f;
            continue;
        }
        name[out++] = *f;
    }
    name[out] = L'\0';
}

bool StartWinsock(uint32_t* error) noexcept {
    if (winsockStarted) return true;
    WSADATA data;
    const int started = osCalls.wsaStartup(MAKEWORD(2, 0), &data);
    if (started == 0) winsockStarted = true;
    if (error && started != 0) *error = static_cast<uint32_t>(started);
    return winsockStarted;
}

Channel::Channel(ChannelTransport transportKind) noexcept : transport(transportKind) {
    recvOp.owner = this;
    recvOp.isSend = false;
    sendOp.owner = this;
    sendOp.isSend = true;
    channelCount.fetch_add(1);
}

// channelCount drops in Release, once the object is gone.
Channel::~Channel() {
    // sendQueue clears itself and deletes its lock as a member.
}

std::optional<ScopedLock> Channel::LockSend() noexcept {
    if (!sendLock) return std::nullopt;
    return std::optional<ScopedLock>(sendLock->lock());
}

void Channel::MarkOpen() noexcept {
    auto guard = LockSend();
    state.store(ChannelState::Open);
}

bool Channel::Connect(int32_t family, const wchar_t* address, const wchar_t* port,
                      uint32_t maxMessageSize, bool nagleOff, ConnectFailure* failure) noexcept {
    if (transport == ChannelTransport::Pipe)
        return ConnectPipe(address, port, maxMessageSize, nagleOff, failure);
    return ConnectTcp(family, address, port, maxMessageSize, nagleOff, failure);
}

namespace {

// A failed connect's return value, recording where it stopped for a caller that asked.
bool Stopped(ConnectFailure* failure, ConnectStage stage, uint32_t error) noexcept {
    if (failure) *failure = ConnectFailure{stage, error};
    return false;
}

}  // namespace

bool Channel::ConnectPipe(const wchar_t* address, const wchar_t* port, uint32_t maxMessageSize,
                          bool nagleOff, ConnectFailure* failure) noexcept {
    const wchar_t* server = address && *address ? address : L".";
    wchar_t name[kPipeNameChars];
    FormatPipeName(name, server, port && *port ? port : nullptr);

    // SECURITY_IDENTIFICATION: the server may learn who we are but cannot
    // act as the module's user.
    constexpr DWORD kFlags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    UniqueFile file;
    for (;;) {
        file.reset(osCalls.createFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      kFlags, nullptr));
        if (file) break;
        const DWORD error = ::GetLastError();
        if (error != ERROR_PIPE_BUSY) return Stopped(failure, ConnectStage::OpenPipe, error);
        // No limit on the rounds: a busy server frees an instance eventually,
        // and a vanished one makes the wait fail.
        if (!osCalls.waitNamedPipe(name, kPipeBusyWaitMs))
            return Stopped(failure, ConnectStage::WaitPipe, ::GetLastError());
    }
    if (!osCalls.bindIoCompletionCallback(file.get(), &Channel::OnIoComplete, 0))
        return Stopped(failure, ConnectStage::BindCompletion, ::GetLastError());
    if (!StartConnection(file.get(), maxMessageSize, nagleOff))
        return Stopped(failure, ConnectStage::StartConnection, ERROR_NOT_ENOUGH_MEMORY);
    file.release();  // now held by `pipe`
    ResetConnection();
    PostReceive();
    return true;
}

bool Channel::ConnectTcp(int32_t family, const wchar_t* address, const wchar_t* port,
                         uint32_t maxMessageSize, bool nagleOff, ConnectFailure* failure) noexcept {
    ADDRINFOW hints{};
    hints.ai_flags = 0;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    UniqueAddrInfo list;
    const int resolved = osCalls.getAddrInfo(address, port, &hints, list.put());
    if (resolved != 0 || !list)
        return Stopped(failure, ConnectStage::ResolveAddress, static_cast<uint32_t>(resolved));

    // Only the first entry is tried.
    const ADDRINFOW* entry = list.get();
    UniqueSocket connected(osCalls.socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol));
    if (!connected)
        return Stopped(failure, ConnectStage::CreateSocket, static_cast<uint32_t>(::WSAGetLastError()));
    if (osCalls.connect(connected.get(), entry->ai_addr, static_cast<int>(entry->ai_addrlen)) != 0)
        return Stopped(failure, ConnectStage::ConnectSocket, static_cast<uint32_t>(::WSAGetLastError()));
    HANDLE handle = reinterpret_cast<HANDLE>(connected.get());
    if (!osCalls.bindIoCompletionCallback(handle, &Channel::OnIoComplete, 0))
        return Stopped(failure, ConnectStage::BindCompletion, ::GetLastError());
    if (!StartConnection(handle, maxMessageSize, nagleOff))
        return Stopped(failure, ConnectStage::StartConnection, ERROR_NOT_ENOUGH_MEMORY);
    connected.release();  // now held by `socket`
    ResetConnection();
    PostReceive();
    return true;
}

bool Channel::StartConnection(HANDLE handle, uint32_t maxMessageSize, bool nagleOff) noexcept {
    // Everything that can fail comes first, so that a failure stores nothing
    // and the caller still owns (and closes) the handle.
    ReceiveBuffer fresh;
    fresh.maxMessageSize = maxMessageSize;
    if (!AllocateReceiveBuffer(fresh)) return false;
    MessageAssembly* record = new (std::nothrow) MessageAssembly{};
    if (!record) {
        FreeReceiveBuffer(fresh);
        return false;
    }
    record->headroom = AssemblyHeadroom();

    if (transport == ChannelTransport::Pipe)
        pipe.reset(handle);
    else
        socket.reset(reinterpret_cast<SOCKET>(handle));
    FreeReceiveBuffer(receive);
    receive = fresh;
    disableNagle = nagleOff;
    failureKind.store(ChannelFailure::None);

    for (IoOperation* operation : {&recvOp, &sendOp}) {
        operation->event.reset();
        operation->ClearOverlapped();
    }
    std::free(sendOp.buffer);
    sendOp.buffer = nullptr;

    state.store(ChannelState::Closed);  // a derived ResetConnection makes it Open
    if (assembly) {
        FreeAssembly(*assembly);
        delete assembly;
    }
    assembly = record;
    if (!sendLock) sendLock.emplace(0);
    return true;
}

void Channel::ResetConnection() {
    {
        auto queueGuard = sendQueue.lock.lock();
        Clear(sendQueue);
    }
    {
        auto guard = LockSend();
        // A write still in flight (the channel was closed under it) keeps its
        // bytes until its completion or the last release frees them: the
        // system may still be reading them.
        if (!sending) {
            std::free(sendOp.buffer);
            sendOp.buffer = nullptr;
            sendBuf = WSABUF{};
        }
        sending = false;
        connectionId.store(NextConnectionId());
    }
    ResetReceiveBuffer(receive);
    if (transport == ChannelTransport::Pipe) {
        CreateOperationEvent(sendOp);
        CreateOperationEvent(recvOp);
    }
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
    {
        auto queueGuard = sendQueue.lock.lock();
        Clear(sendQueue);
    }
    FreeReceiveBuffer(receive);
    if (assembly) {
        FreeAssembly(*assembly);
        delete assembly;
        assembly = nullptr;
    }
    receive.recvNext = receive.recvEnd = nullptr;
    if (transport == ChannelTransport::Pipe) {
        recvOp.event.reset();
        sendOp.event.reset();
    }
    // No operation is in flight at the last reference.
    std::free(sendOp.buffer);
    sendOp.buffer = nullptr;
    sendLock.reset();
}

void Channel::PostReceive() noexcept {
    if (state.load() != ChannelState::Open) return;
    const uint32_t room = static_cast<uint32_t>(
        receive.recvCapacity - (receive.recvEnd - receive.recvBuffer));
    recvOp.ClearOverlapped();
    recvBuf.len = room;
    recvBuf.buf = reinterpret_cast<CHAR*>(receive.recvEnd);

    AddReference();  // for the read, until its completion has been handled
    DWORD error = 0;
    if (transport == ChannelTransport::Pipe) {
        if (!osCalls.readFile(pipe.get(), receive.recvEnd, room, nullptr, &recvOp.overlapped))
            error = ::GetLastError();
    } else {
        recvFlags = 0;
        if (osCalls.wsaRecv(socket.get(), &recvBuf, 1, &recvBytes, &recvFlags, &recvOp.overlapped,
                            nullptr) != 0)
            error = static_cast<DWORD>(::WSAGetLastError());
    }
    // A read that completes at once still arrives at OnIoComplete.
    if (error == 0 || error == kIoPending) return;
    // Refused at once: nothing will complete. Close first, so that the owner
    // hears of it; the caller's reference keeps the object alive meanwhile.
    FailStart(error);
    Release();
}

void Channel::FailStart(DWORD error) {
    // Close records the thread's last error; make sure it is this one.
    if (transport == ChannelTransport::Tcp)
        ::WSASetLastError(static_cast<int>(error));
    else
        ::SetLastError(error);
    // An end of the connection that a completion would have reported is
    // reported as that completion would; anything else as IoFailed with the
    // error as an HRESULT.
    if (const std::optional<uint32_t> status = StatusOfRefusedCall(transport, error)) {
        Close(ClassifyStatus(transport, *status), *status);
        return;
    }
    Close(ChannelFailure::IoFailed, static_cast<uint32_t>(HRESULT_FROM_WIN32(error)));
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

    const ChannelFailure failure = ClassifyStatus(transport, status);
    if (failure != ChannelFailure::None) {
        Close(failure, status);
        return;
    }
    if (bytes == 0) {
        Close(ChannelFailure::PeerClosed, kStatusLinkFailed);
        return;
    }

    if (operation.isSend) {
        DWORD startError = 0;
        {
            auto guard = LockSend();
            SendNext(true, &startError);
        }
        if (startError != 0) FailStart(startError);
        return;
    }

    receive.recvEnd += bytes;
    for (;;) {
        switch (ExtractMessage(receive, *assembly)) {
        case FrameResult::Ready:
            OnMessage(*assembly);
            continue;
        case FrameResult::NeedMore:
            PostReceive();
            return;
        case FrameResult::TooLarge:
            Close(ChannelFailure::MessageTooLarge, kCodeAbort);
            return;
        case FrameResult::TooSmall:
            Close(ChannelFailure::MessageTooSmall, kCodeAbort);
            return;
        case FrameResult::NoMemory:
            Close(ChannelFailure::OutOfMemory, kCodeOutOfMemory);
            return;
        }
        return;
    }
}

bool Channel::QueueSend(const MessageRef& message) noexcept {
    DWORD startError = 0;
    const bool queued = QueueSend(message, &startError);
    // Outside sendLock: the client's Close notifies its owner.
    if (startError != 0) FailStart(startError);
    return queued;
}

bool Channel::QueueSend(const MessageRef& message, DWORD* startError) noexcept {
    *startError = 0;
    auto guard = LockSend();
    if (state.load() != ChannelState::Open) return false;
    PushLocked(sendQueue, message);
    SendNext(false, startError);
    return true;
}

bool Channel::SendNext(bool fromCompletion, DWORD* startError) noexcept {
    assert(sendLock && sendLock->heldByThisThread());
    *startError = 0;
    if (!fromCompletion && sending) return false;  // the running write's completion goes on

    std::free(sendOp.buffer);  // the write that has just ended
    sendOp.buffer = nullptr;
    sendBuf = WSABUF{};

    // Closed since the completion looked: its handle may be gone.
    if (state.load() != ChannelState::Open) {
        sending = false;
        return false;
    }

    MessageRef holder;
    {
        auto queueGuard = sendQueue.lock.lock();
        Pop(sendQueue, holder);
    }
    if (!holder) {
        sending = false;
        return false;
    }

    // The channel takes the bytes over; the holder frees nothing.
    sendBuf.len = holder->size;
    sendBuf.buf = reinterpret_cast<CHAR*>(holder->data);
    sendOp.buffer = holder->data;
    holder->data = nullptr;
    sendOp.ClearOverlapped();

    AddReference();  // for the write, until its completion has been handled
    DWORD error = 0;
    if (transport == ChannelTransport::Pipe) {
        if (!osCalls.writeFile(pipe.get(), sendOp.buffer, sendBuf.len, nullptr, &sendOp.overlapped))
            error = ::GetLastError();
    } else {
        if (osCalls.wsaSend(socket.get(), &sendBuf, 1, &sendBytes, 0, &sendOp.overlapped, nullptr) != 0)
            error = static_cast<DWORD>(::WSAGetLastError());
    }
    if (error != 0 && error != kIoPending) {
        // Refused at once: nothing is in flight. Never the last reference:
        // the caller (QueueSend's, or the completing write's) holds one.
        std::free(sendOp.buffer);
        sendOp.buffer = nullptr;
        sendBuf = WSABUF{};
        sending = false;
        Release();
        *startError = error;
        return false;
    }
    sending = true;
    return true;
}

void Channel::Close(ChannelFailure kind, uint32_t code) {
    // Taken first, before anything here can overwrite it.
    const DWORD error = transport == ChannelTransport::Tcp
                            ? static_cast<DWORD>(::WSAGetLastError())
                            : ::GetLastError();
    ChannelState old;
    {
        auto guard = LockSend();
        old = state.exchange(ChannelState::Closed);
        connectionId.store(0);
    }
    if (old != ChannelState::Closed && kind != ChannelFailure::None) {
        lastError.store(error);
        failureCode.store(code);
    }
    // Recorded before the handle goes, so that anyone who sees the connection
    // end (the peer, a request on another thread) finds the failure already
    // there. Also on a closed channel: a later orderly close clears the kind
    // but keeps lastError and failureCode.
    failureKind.store(kind);
    if (old == ChannelState::Closed) return;

    if (transport == ChannelTransport::Tcp) {
        if (old == ChannelState::Open && socket) {
            osCalls.shutdown(socket.get(), SD_BOTH);
            // CancelIo ends only this thread's operations; reads posted by
            // completion threads end when the socket is closed below.
            osCalls.cancelIo(reinterpret_cast<HANDLE>(socket.get()));
        }
        socket.reset();
    } else {
        pipe.reset();
        recvOp.event.reset();
        sendOp.event.reset();
    }
}

}  // namespace simlink
