// The TCP socket stream: resolve and connect, reads and writes, refusal
// mapping and close.
#include "socket_stream.h"

#include "os_calls.h"

#include <ws2tcpip.h>

namespace simlink {

namespace {

// WSA_IO_PENDING: the operation goes on in the background.
constexpr DWORD kIoPending = 997;

// Lets UniqueAddrInfo own the list that the lookup allocates, so each early return in Open frees
// it; null stands for no list.
struct AddrInfoTraits {
    using Type = ADDRINFOW*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type list) noexcept { osCalls.freeAddrInfo(list); }
};
using UniqueAddrInfo = UniqueResource<AddrInfoTraits>;

// The errors of a WSARecv or WSASend refused at once that name an end of
// the connection, with the status that a read pending at that end completes
// with: one end, one code, whichever operation meets it first. A peer that
// resets (or answers a write after its close with a reset) fails later
// calls with WSAECONNRESET, under Wine as on Windows, and completes a
// pending read with STATUS_CONNECTION_RESET; Windows reports the same reset
// as ERROR_NETNAME_DELETED where it gives the system's error rather than
// the sockets' one. WSAESHUTDOWN says the socket can send no more; this
// side's own shutdown cannot be what it means here (the close makes the
// channel Closed before it shuts the socket down, and no call starts on a
// Closed channel), so it is the peer's end, and is reported as its reset.
struct RefusalStatus {
    DWORD error;
    uint32_t status;
};
constexpr RefusalStatus kRefusals[] = {
    {WSA_OPERATION_ABORTED, kStatusCancelled},
    {WSAEDISCON, kStatusRemoteDisconnect},
    {WSAECONNRESET, kStatusConnectionReset},
    {ERROR_NETNAME_DELETED, kStatusConnectionReset},
    {WSAECONNABORTED, kStatusConnectionAborted},
    {WSAESHUTDOWN, kStatusConnectionReset},
};

// Turns the result of WSARecv or WSASend into 0 for an operation that has started, else the error.
// Finishing at once and going on in the background both count as started, since either way the
// completion routine gets the outcome: a failed result with error 997 gives 0, one with
// WSAECONNRESET gives 10054. The error must be read before another call can overwrite it.
DWORD StartedOrError(int result) noexcept {
    if (result == 0) return 0;
    const DWORD error = static_cast<DWORD>(::WSAGetLastError());
    return error == kIoPending ? 0 : error;
}

}  // namespace

bool SocketStream::Open(const StreamTarget& target, LPOVERLAPPED_COMPLETION_ROUTINE routine,
                        ConnectFailure* failure) noexcept {
    ADDRINFOW hints{};
    hints.ai_flags = 0;
    hints.ai_family = target.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Owns the entries that `entry` points into, so it has to outlive the connect call, which
    // reads the address from there.
    UniqueAddrInfo list;
    const int resolved = osCalls.getAddrInfo(target.address, target.port, &hints, list.put());
    if (resolved != 0 || !list)
        return ConnectStopped(failure, ConnectStage::ResolveAddress, static_cast<uint32_t>(resolved));

    const ADDRINFOW* entry = list.get();
    UniqueSocket connected(osCalls.socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol));
    if (!connected)
        return ConnectStopped(failure, ConnectStage::CreateSocket,
                              static_cast<uint32_t>(::WSAGetLastError()));
    if (osCalls.connect(connected.get(), entry->ai_addr, static_cast<int>(entry->ai_addrlen)) != 0)
        return ConnectStopped(failure, ConnectStage::ConnectSocket,
                              static_cast<uint32_t>(::WSAGetLastError()));
    // Binding comes before any overlapped operation, because completions reach `routine` only
    // through it. It is not a Winsock call, hence GetLastError.
    if (!osCalls.bindIoCompletionCallback(reinterpret_cast<HANDLE>(connected.get()), routine, 0))
        return ConnectStopped(failure, ConnectStage::BindCompletion, ::GetLastError());
    // The member is set only once every stage has succeeded; on an earlier failure the local owner
    // closes the new socket and socket_ keeps what it held.
    socket_ = std::move(connected);
    return true;
}

void SocketStream::DisableNagle() noexcept {
    const int on = 1;
    osCalls.setSockOpt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                       sizeof on);
}

DWORD SocketStream::StartRead(OVERLAPPED& overlapped, uint8_t* data, uint32_t room) noexcept {
    readBuffer_ = WSABUF{room, reinterpret_cast<CHAR*>(data)};
    // WSARecv both reads and writes the flags, so what an earlier read left there must be cleared.
    readFlags_ = 0;
    return StartedOrError(
        osCalls.wsaRecv(socket_.get(), &readBuffer_, 1, &readBytes_, &readFlags_, &overlapped, nullptr));
}

DWORD SocketStream::StartWrite(OVERLAPPED& overlapped, const uint8_t* data, uint32_t size) noexcept {
    // WSABUF names its bytes without const; a send only reads them.
    writeBuffer_ = WSABUF{size, reinterpret_cast<CHAR*>(const_cast<uint8_t*>(data))};
    return StartedOrError(
        osCalls.wsaSend(socket_.get(), &writeBuffer_, 1, &writeBytes_, 0, &overlapped, nullptr));
}

std::optional<uint32_t> SocketStream::StatusOfRefusal(DWORD error) const noexcept {
    for (const RefusalStatus& entry : kRefusals)
        if (entry.error == error) return entry.status;
    return std::nullopt;
}

void SocketStream::Close() noexcept {
    if (socket_) {
        osCalls.shutdown(socket_.get(), SD_BOTH);
        osCalls.cancelIo(reinterpret_cast<HANDLE>(socket_.get()));
    }
    // Last, because shutdown and CancelIo need the handle still open. Afterwards socket_ is empty,
    // so a second Close skips both calls.
    socket_.reset();
}

}  // namespace simlink
