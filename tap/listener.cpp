#include "listener.h"

#include <ws2tcpip.h>

namespace tap {
namespace {

constexpr DWORD kPipeBuffer = 256 * 1024;  // as much as a leg reads at a time

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::string SocketError(const char* call) {
    return std::string(call) + " failed with " + std::to_string(::WSAGetLastError());
}

void NoDelay(SOCKET s) {
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

Listener::~Listener() { Stop(); }

bool Listener::Start(const ListenOptions& options, LPOVERLAPPED_COMPLETION_ROUTINE routine, AcceptFn accept,
                     std::string* error) {
    routine_ = routine;
    accept_ = std::move(accept);
    remote_ = options.remote;
    stopEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool ok = stopEvent_ != nullptr;
    if (!ok) *error = "CreateEventW failed with " + std::to_string(::GetLastError());

    if (ok && !options.pipe.empty()) {
        pipeName_ = L"\\\\.\\pipe\\" + options.pipe;
        // A name served already would take our clients (or be us): refused.
        // "Not found" is the only answer of a free name.
        if (::WaitNamedPipeW(pipeName_.c_str(), NMPWAIT_NOWAIT) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
            *error = "the pipe " + Narrow(pipeName_) + " is served already";
            ok = false;
        }
    }
    // The first instance is made here, so the name is there once Start returns.
    HANDLE firstPipe = INVALID_HANDLE_VALUE;
    if (ok && !pipeName_.empty()) {
        firstPipe = NewPipeInstance(true);
        if (firstPipe == INVALID_HANDLE_VALUE) {
            *error = "CreateNamedPipeW failed with " + std::to_string(::GetLastError());
            ok = false;
        }
    }
    if (ok && options.tcp) {
        if (!options.address.empty()) {
            IN6_ADDR v6{};
            const int family = ::InetPtonW(AF_INET6, options.address.c_str(), &v6) == 1 ? AF_INET6 : AF_INET;
            ok = ListenTcp(family, options.address, options.port, error);
        } else {
            ok = ListenTcp(AF_INET, L"127.0.0.1", options.port, error);
            // An IPv6 loopback that cannot be had is no error: IPv4 serves.
            std::string ignored;
            if (ok) ListenTcp(AF_INET6, L"::1", port4_, &ignored);
        }
    }
    if (!ok) {
        if (firstPipe != INVALID_HANDLE_VALUE) ::CloseHandle(firstPipe);
        Stop();
        return false;
    }
    if (!pipeName_.empty()) {
        described_.insert(described_.begin(), "pipe " + Narrow(pipeName_));
        threads_.emplace_back([this, first = firstPipe] { PipeLoop(first); });
    }
    for (auto [s, via] : sockets_) threads_.emplace_back([this, s = s, via = via] { AcceptLoop(s, via); });
    return true;
}

bool Listener::ListenTcp(int family, const std::wstring& address, uint16_t port, std::string* error) {
    ADDRINFOW hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    ADDRINFOW* list = nullptr;
    const std::wstring portText = std::to_wstring(port);
    if (::GetAddrInfoW(address.c_str(), portText.c_str(), &hints, &list) != 0 || list == nullptr) {
        *error = "the address " + Narrow(address) + " is not a numeric address";
        return false;
    }
    SOCKET s = ::socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    bool ok = s != INVALID_SOCKET;
    if (!ok) *error = SocketError("socket");
    if (ok && ::bind(s, list->ai_addr, static_cast<int>(list->ai_addrlen)) != 0) {
        *error = SocketError("bind") + " on " + Narrow(address) + " port " + std::to_string(port);
        ok = false;
    }
    ::FreeAddrInfoW(list);
    if (ok && ::listen(s, SOMAXCONN) != 0) {
        *error = SocketError("listen");
        ok = false;
    }
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (ok && ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        *error = SocketError("getsockname");
        ok = false;
    }
    if (!ok) {
        if (s != INVALID_SOCKET) ::closesocket(s);
        return false;
    }
    const uint16_t boundPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                        : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    const host::LinkTransport via = family == AF_INET6 ? host::LinkTransport::Tcp6 : host::LinkTransport::Tcp4;
    (family == AF_INET6 ? port6_ : port4_) = boundPort;
    sockets_.emplace_back(s, via);
    described_.push_back("tcp " + Narrow(address) + " port " + std::to_string(boundPort));
    return true;
}

void Listener::Stop() {
    if (stopEvent_) ::SetEvent(stopEvent_);
    // A blocked accept returns once its socket is closed.
    for (auto& [s, via] : sockets_) ::closesocket(s);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    sockets_.clear();
    if (stopEvent_) ::CloseHandle(stopEvent_);
    stopEvent_ = nullptr;
}

std::string Listener::Describe() const {
    std::string text;
    for (const std::string& d : described_) text += (text.empty() ? "" : ", ") + d;
    return text;
}

void Listener::AcceptLoop(SOCKET listening, host::LinkTransport via) {
    for (;;) {
        SOCKET accepted = ::accept(listening, nullptr, nullptr);
        if (accepted == INVALID_SOCKET) return;  // closed by Stop
        NoDelay(accepted);
        if (!::BindIoCompletionCallback(reinterpret_cast<HANDLE>(accepted), routine_, 0)) {
            ::closesocket(accepted);
            continue;
        }
        accept_(via, [accepted](TapStream& stream) { stream.MakeSocket().Adopt(reinterpret_cast<HANDLE>(accepted)); });
    }
}

HANDLE Listener::NewPipeInstance(bool first) const {
    DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
    if (!remote_) mode |= PIPE_REJECT_REMOTE_CLIENTS;
    const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return ::CreateNamedPipeW(pipeName_.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0,
                              nullptr);
}

void Listener::PipeLoop(HANDLE pipe) {
    HANDLE connected = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    while (connected != nullptr && pipe != INVALID_HANDLE_VALUE) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = connected;
        ::ResetEvent(connected);
        bool ready = ::ConnectNamedPipe(pipe, &overlapped) != 0;
        const DWORD error = ready ? 0 : ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED) ready = true;
        if (!ready && error == ERROR_IO_PENDING) {
            const HANDLE waits[] = {connected, stopEvent_};
            DWORD ignored = 0;
            if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
                ready = ::GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != 0;
            } else {
                ::CancelIoEx(pipe, &overlapped);
                ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
                break;
            }
        }
        // The next instance is there before this one is handed over, so a
        // client that comes meanwhile finds the name busy, never missing.
        HANDLE next = NewPipeInstance(false);
        if (ready && ::BindIoCompletionCallback(pipe, routine_, 0)) {
            accept_(host::LinkTransport::Pipe, [pipe](TapStream& stream) { stream.MakePipe().Adopt(pipe); });
        } else {
            ::CloseHandle(pipe);
        }
        pipe = next;
    }
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
    if (connected != nullptr) ::CloseHandle(connected);
}

}  // namespace tap
