// TCP listeners with AcceptEx, the socket stream and port publishing; see
// tcp_listener.h.
#include "tcp_listener.h"

#include "host_identity.h"
#include "loopback_address.h"

#include <ws2tcpip.h>

#include <string>

namespace host {

namespace {

// Only formats the code it is given. Callers pass WSAGetLastError or GetLastError as an argument,
// so the error is read before any later cleanup call can overwrite it.
std::string Win32Message(const char* what, DWORD error) {
    return std::string(what) + " failed with " + std::to_string(error);
}

// Owns one accepted socket and starts overlapped operations on it. Results arrive through the I/O
// loop's completion port, not through these methods.
class SocketStream final : public StreamTransport {
public:
    explicit SocketStream(simlink::UniqueSocket sock) : sock_(std::move(sock)) {}

    DWORD StartRead(uint8_t* data, size_t room, OVERLAPPED& ov) override {
        WSABUF buf{static_cast<ULONG>(room), reinterpret_cast<char*>(data)};
        DWORD flags = 0;
        // Immediate success and WSA_IO_PENDING both return 0, because by default a completion
        // packet is queued in either case. Handling the data here as well would process it twice.
        // The byte count pointer is null since the count comes with the completion. The caller
        // must keep `data` and `ov` alive until then; the WSABUF itself may go out of scope.
        if (::WSARecv(sock_.get(), &buf, 1, nullptr, &flags, &ov, nullptr) == 0 ||
            ::WSAGetLastError() == WSA_IO_PENDING) {
            return 0;
        }
        return ::GetLastError();
    }

    DWORD StartWrite(const uint8_t* data, size_t size, OVERLAPPED& ov) override {
        WSABUF buf{static_cast<ULONG>(size), reinterpret_cast<char*>(const_cast<uint8_t*>(data))};
        if (::WSASend(sock_.get(), &buf, 1, nullptr, 0, &ov, nullptr) == 0 ||
            ::WSAGetLastError() == WSA_IO_PENDING) {
            return 0;
        }
        return ::GetLastError();
    }

    void Close(bool reset) override {
        if (!sock_) return;
        if (reset) {
            // Linger on with a zero timeout makes the close abortive: unsent data is dropped and
            // the peer sees a reset. The other branch ends the sending side in order, after the
            // data already queued.
            linger hard{1, 0};
            ::setsockopt(sock_.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                         sizeof hard);
        } else {
            ::shutdown(sock_.get(), SD_SEND);
        }
        sock_.reset();
    }

private:
    simlink::UniqueSocket sock_;
};

}  // namespace

TcpListener::TcpListener(IoLoop& loop, LinkRecording& recording, StreamAcceptor& acceptor)
    : loop_(loop), recording_(recording), acceptor_(acceptor) {
    acceptOp_.target = this;
}

bool TcpListener::Start(int family, LinkTransport transport, bool required, LPFN_ACCEPTEX& acceptEx) {
    family_ = family;
    transport_ = transport;
    sock_.reset(::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
    if (!sock_) {
        if (required) recording_.Fail(Win32Message("WSASocketW", ::WSAGetLastError()));
        return false;
    }
    sockaddr_storage address;
    int length = LoopbackAddress(family, 0, &address);
    if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(sock_.get(), SOMAXCONN) != 0 ||
        ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (required) recording_.Fail(Win32Message("bind/listen", ::WSAGetLastError()));
        sock_.reset();
        return false;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    if (!acceptEx) {
        GUID guid = WSAID_ACCEPTEX;
        DWORD bytes = 0;
        if (::WSAIoctl(sock_.get(), SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &acceptEx,
                       sizeof acceptEx, &bytes, nullptr, nullptr) != 0) {
            recording_.Fail(Win32Message("WSAIoctl(AcceptEx)", ::WSAGetLastError()));
            sock_.reset();
            return false;
        }
    }
    acceptEx_ = acceptEx;
    if (!loop_.Associate(reinterpret_cast<HANDLE>(sock_.get()))) {
        recording_.Fail(Win32Message("CreateIoCompletionPort", ::GetLastError()));
        sock_.reset();
        return false;
    }
    return PostAccept();
}

// Keeps at most one accept in flight: called by Start once and then by each completion, as
// acceptOp_, acceptSock_ and addresses_ serve a single operation.
bool TcpListener::PostAccept() {
    if (!sock_ || loop_.Stopping()) return false;
    acceptSock_.reset(::WSASocketW(family_, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
    if (!acceptSock_) return false;
    // The OVERLAPPED is reused for each accept, so the state left by the last one is cleared
    // first.
    acceptOp_.ov = OVERLAPPED{};
    DWORD bytes = 0;
    DWORD slot = sizeof(sockaddr_in6) + 16;
    // A receive length of 0 completes the accept as soon as a client connects, without waiting for
    // its first bytes. Each address slot is 28 + 16 = 44 bytes, sized for IPv6 and so also enough
    // for IPv4; the two fill the 88 bytes of addresses_.
    if (!acceptEx_(sock_.get(), acceptSock_.get(), addresses_, 0, slot, slot, &bytes, &acceptOp_.ov) &&
        ::WSAGetLastError() != ERROR_IO_PENDING) {
        recording_.Fail(Win32Message("AcceptEx", ::WSAGetLastError()));
        acceptSock_.reset();
        return false;
    }
    pending_ = true;
    return true;
}

void TcpListener::OnIoComplete(IoOp&, bool ok, DWORD) {
    pending_ = false;
    if (ok && !loop_.Stopping()) {
        // A socket from AcceptEx does not take over the listener's properties until this option is
        // set; shutdown, which SocketStream::Close uses, needs it.
        SOCKET listenSocket = sock_.get();
        ::setsockopt(acceptSock_.get(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                     reinterpret_cast<const char*>(&listenSocket), sizeof listenSocket);
        simlink::UniqueSocket accepted = std::move(acceptSock_);
        // Associated before the hand-over so that the acceptor can start reads at once. If this
        // fails, `accepted` closes the connection at the end of the block and the listener carries
        // on.
        if (loop_.Associate(reinterpret_cast<HANDLE>(accepted.get()))) {
            acceptor_.OnAccepted(std::make_unique<SocketStream>(std::move(accepted)), transport_, 0);
        }
    }
    acceptSock_.reset();
    // After Close the listening socket is gone, so PostAccept returns false and the chain of
    // accepts ends here.
    if (!loop_.Stopping()) PostAccept();
}

void TcpListener::Clear() {
    sock_.reset();
    acceptSock_.reset();
    // Reset by hand, as no completion will come to do it once the loop has ended.
    pending_ = false;
    port_ = 0;
}

namespace {

// Stores the port as decimal text, creating the key if needed. The byte count includes the
// terminator: 50123 is five characters, so 12 bytes are written.
bool PublishValue(const wchar_t* value, uint16_t number) {
    simlink::UniqueRegKey key;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, hostsim::kRegistryKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                          key.put(), nullptr) != ERROR_SUCCESS) {
        return false;
    }
    std::wstring text = std::to_wstring(number);
    return ::RegSetValueExW(key.get(), value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

// A port of 0 means that family has no listener; its registry value and its flag are left as they
// were.
void PortPublisher::Publish(uint16_t port4, uint16_t port6) {
    if (port4) published4_ = PublishValue(hostsim::kPortValueIPv4, port4);
    if (port6) published6_ = PublishValue(hostsim::kPortValueIPv6, port6);
}

// Deletes only values whose flag says this object wrote them. The key is opened, not created, so a
// missing key stays missing.
void PortPublisher::Unpublish() {
    simlink::UniqueRegKey key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, hostsim::kRegistryKey, 0, KEY_SET_VALUE, key.put()) !=
        ERROR_SUCCESS) {
        return;
    }
    if (published4_) ::RegDeleteValueW(key.get(), hostsim::kPortValueIPv4);
    if (published6_) ::RegDeleteValueW(key.get(), hostsim::kPortValueIPv6);
    published4_ = published6_ = false;
}

}  // namespace host
