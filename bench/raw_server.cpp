// The benchmark's raw server: blocking pipe and socket calls on one thread per
// connection. See raw_server.h for why every peer is made ahead of its
// connection.
#include "raw_server.h"

#include "host/link/wire_server.h"
#include "simlink/host_identity.h"

#include <algorithm>
#include <cstring>

namespace bench {

namespace {

// The stand-in host's pipe buffer, so that the bytes a writer may get ahead
// of the reader are the same as with the real server.
constexpr DWORD kPipeBufferSize = 65536;
constexpr size_t kReadBufferSize = 65536;

bool ListenOn(int family, SOCKET* listener, uint16_t* port) {
    SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_storage address{};
    int length = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(s, SOMAXCONN) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(s);
        return false;
    }
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    *listener = s;
    return true;
}

}  // namespace

const char* TransportName(Transport transport) {
    switch (transport) {
        case Transport::Pipe: return "pipe";
        case Transport::Tcp4: return "TCP IPv4";
        case Transport::Tcp6: return "TCP IPv6";
    }
    return "?";
}

Peer::Peer(Transport transport, HANDLE pipe, SOCKET listener, std::vector<uint8_t> reply)
    : transport_(transport),
      pipe_(pipe),
      listener_(listener),
      reply_(std::move(reply)),
      buffer_(kReadBufferSize),
      started_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      connected_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      jobReady_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      jobDone_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    thread_ = std::thread([this] { Run(); });
}

bool Peer::Shutdown() {
    job_ = Job::Stop;
    ::SetEvent(jobReady_);
    if (!thread_.joinable()) return true;
    // A peer still waiting for its connection, or stuck in a read, is woken
    // by cancelling its blocking call.
    HANDLE native = reinterpret_cast<HANDLE>(thread_.native_handle());
    if (::WaitForSingleObject(native, 2000) != WAIT_OBJECT_0) {
        ::CancelSynchronousIo(native);
        if (transport_ == Transport::Pipe && pipe_ != INVALID_HANDLE_VALUE) ::DisconnectNamedPipe(pipe_);
        if (socket_ != INVALID_SOCKET) ::shutdown(socket_, SD_BOTH);
        if (::WaitForSingleObject(native, 2000) != WAIT_OBJECT_0) return false;
    }
    thread_.join();
    return true;
}

Peer::~Peer() {
    if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    ::CloseHandle(started_);
    ::CloseHandle(connected_);
    ::CloseHandle(jobReady_);
    ::CloseHandle(jobDone_);
}

bool Peer::WaitConnected(DWORD timeoutMs) {
    return ::WaitForSingleObject(connected_, timeoutMs) == WAIT_OBJECT_0;
}

void Peer::StartSend(const std::vector<uint8_t>* bytes, size_t chunk, uint32_t repeat) {
    job_ = Job::Send;
    data_ = bytes;
    chunk_ = chunk;
    count_ = repeat;
    ::SetEvent(jobReady_);
}

void Peer::StartReceive(uint64_t total) {
    job_ = Job::Receive;
    count_ = total;
    ::SetEvent(jobReady_);
}

void Peer::StartPingPong(const std::vector<uint8_t>* out, size_t inSize, uint32_t rounds) {
    job_ = Job::PingPong;
    data_ = out;
    inSize_ = inSize;
    count_ = rounds;
    ::SetEvent(jobReady_);
}

bool Peer::Wait(DWORD timeoutMs) {
    return ::WaitForSingleObject(jobDone_, timeoutMs) == WAIT_OBJECT_0 && jobOk_.load();
}

bool Peer::Accept() {
    if (transport_ == Transport::Pipe) {
        return ::ConnectNamedPipe(pipe_, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    }
    socket_ = ::accept(listener_, nullptr, nullptr);
    if (socket_ == INVALID_SOCKET) return false;
    // One write of the server's is one segment on the wire, as a server that
    // answers promptly would have it.
    const BOOL on = TRUE;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return true;
}

bool Peer::Read(uint8_t* buffer, size_t capacity, size_t* got) {
    *got = 0;
    if (transport_ == Transport::Pipe) {
        DWORD n = 0;
        if (!::ReadFile(pipe_, buffer, static_cast<DWORD>(capacity), &n, nullptr) || n == 0)
            return false;
        *got = n;
        return true;
    }
    const int n = ::recv(socket_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0);
    if (n <= 0) return false;
    *got = static_cast<size_t>(n);
    return true;
}

bool Peer::ReadExact(uint8_t* buffer, size_t size) {
    for (size_t have = 0; have < size;) {
        size_t got = 0;
        if (!Read(buffer + have, size - have, &got)) return false;
        have += got;
    }
    return true;
}

bool Peer::Write(const uint8_t* data, size_t size) {
    while (size > 0) {
        if (transport_ == Transport::Pipe) {
            DWORD n = 0;
            if (!::WriteFile(pipe_, data, static_cast<DWORD>(size), &n, nullptr) || n == 0) return false;
            data += n;
            size -= n;
        } else {
            const int n = ::send(socket_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    return true;
}

// The first message on every connection is the opening request; anything
// else is answered all the same (a raw baseline sends the same request).
bool Peer::AnswerOpen() {
    uint8_t* b = buffer_.data();
    if (!ReadExact(b, 4)) return false;
    const uint32_t size = host::ReadU32(b, 0);
    if (size < 4 || size > buffer_.size()) return false;
    if (!ReadExact(b + 4, size - 4)) return false;
    return Write(reply_.data(), reply_.size());
}

bool Peer::RunJob() {
    switch (job_) {
        case Job::Send:
            for (uint64_t r = 0; r < count_; ++r) {
                const uint8_t* p = data_->data();
                size_t left = data_->size();
                while (left > 0) {
                    const size_t n = std::min(left, chunk_);
                    if (!Write(p, n)) return false;
                    p += n;
                    left -= n;
                }
            }
            return true;
        case Job::Receive: {
            uint64_t have = 0;
            while (have < count_) {
                size_t got = 0;
                const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), count_ - have));
                if (!Read(buffer_.data(), want, &got)) return false;
                have += got;
                bytesReceived_.fetch_add(got);
            }
            return true;
        }
        case Job::PingPong:
            for (uint64_t r = 0; r < count_; ++r) {
                if (!Write(data_->data(), data_->size())) return false;
                if (!ReadExact(buffer_.data(), inSize_)) return false;
                bytesReceived_.fetch_add(inSize_);
            }
            return true;
        case Job::None:
        case Job::Stop:
            break;
    }
    return false;
}

void Peer::Run() {
    ::SetEvent(started_);
    if (!Accept() || !AnswerOpen()) {
        // Waits for the destructor; the bench sees the connection never came.
        ::WaitForSingleObject(jobReady_, INFINITE);
        return;
    }
    ::SetEvent(connected_);
    for (;;) {
        ::WaitForSingleObject(jobReady_, INFINITE);
        if (job_ == Job::Stop) break;
        jobOk_.store(RunJob());
        ::SetEvent(jobDone_);
    }
    if (transport_ == Transport::Pipe) {
        ::FlushFileBuffers(pipe_);
        ::DisconnectNamedPipe(pipe_);
        ::CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    } else {
        ::shutdown(socket_, SD_BOTH);
        ::closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
}

RawServer::~RawServer() { Stop(); }

bool RawServer::Start() {
    WSADATA data;
    if (!winsock_) winsock_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    if (!winsock_) {
        error_ = "WSAStartup failed";
        return false;
    }
    const bool v4 = ListenOn(AF_INET, &listener4_, &port4_);
    const bool v6 = ListenOn(AF_INET6, &listener6_, &port6_);
    if (!v4) error_ = "no IPv4 listener: " + std::to_string(::WSAGetLastError());
    (void)v6;
    return true;
}

Peer* RawServer::Listen(Transport transport, uint32_t linkId) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    SOCKET listener = INVALID_SOCKET;
    if (transport == Transport::Pipe) {
        pipe = ::CreateNamedPipeW(hostsim::kStandardPipeLocalName, PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0,
                                  nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            error_ = "CreateNamedPipeW failed: " + std::to_string(::GetLastError());
            return nullptr;
        }
    } else {
        listener = transport == Transport::Tcp4 ? listener4_ : listener6_;
        if (listener == INVALID_SOCKET) {
            error_ = std::string("no listener for ") + TransportName(transport);
            return nullptr;
        }
    }
    std::vector<uint8_t> reply = host::BuildOpenReply(linkId, 1, "bench", connections_++);
    peers_.push_back(std::unique_ptr<Peer>(new Peer(transport, pipe, listener, std::move(reply))));
    Peer* peer = peers_.back().get();
    // Returns once the thread is about to wait for its connection, so that
    // its own start-up is over before the connecting side is timed or counted.
    ::WaitForSingleObject(peer->started_, 5000);
    return peer;
}

void RawServer::Stop() {
    for (std::unique_ptr<Peer>& peer : peers_) {
        // A thread that would not stop keeps its peer until the process ends.
        if (!peer->Shutdown()) (void)peer.release();
    }
    peers_.clear();
    for (SOCKET* s : {&listener4_, &listener6_}) {
        if (*s != INVALID_SOCKET) ::closesocket(*s);
        *s = INVALID_SOCKET;
    }
    if (winsock_) ::WSACleanup();
    winsock_ = false;
}

}  // namespace bench
