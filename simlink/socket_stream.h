// The channel's stream over a connected TCP socket: the socket, and the
// buffer descriptions and count slots that WSARecv and WSASend are handed
// with each operation.
#pragma once

#include "channel_stream.h"

namespace simlink {

class SocketStream final : public ChannelStream {
public:
    // Only the first address that GetAddrInfoW gives is tried.
    bool Open(const StreamTarget& target, LPOVERLAPPED_COMPLETION_ROUTINE routine,
              ConnectFailure* failure) noexcept override;
    void Adopt(HANDLE handle) noexcept override { socket_.reset(reinterpret_cast<SOCKET>(handle)); }
    // TCP_NODELAY on (level IPPROTO_TCP, a 4-byte 1); its result is not used.
    void DisableNagle() noexcept override;
    DWORD StartRead(OVERLAPPED& overlapped, uint8_t* data, uint32_t room) noexcept override;
    DWORD StartWrite(OVERLAPPED& overlapped, const uint8_t* data, uint32_t size) noexcept override;
    std::optional<uint32_t> StatusOfRefusal(DWORD error) const noexcept override;
    // A stream socket never legitimately ends a read inside a message.
    bool ReadsEndInsideMessages() const noexcept override { return false; }
    // Shut down both ways and CancelIo, then closesocket. CancelIo ends only
    // this thread's operations; reads posted by completion threads end when
    // the socket is closed.
    void Close() noexcept override;

    bool valid() const noexcept { return socket_.valid(); }
    SOCKET get() const noexcept { return socket_.get(); }

private:
    UniqueSocket socket_;
    WSABUF readBuffer_{};
    DWORD readBytes_ = 0;  // byte-count slot of WSARecv
    DWORD readFlags_ = 0;
    WSABUF writeBuffer_{};
    DWORD writeBytes_ = 0;  // byte-count slot of WSASend
};

}  // namespace simlink
