// The benchmark's raw server: blocking pipe and socket calls on one thread per
// connection. See raw_server.h for why every peer is made ahead of its
// connection.
#include "raw_server.h"

#include "host_identity.h"
#include "wire_server.h"

#include <algorithm>
#include <chrono>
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
    sockaddr_storage address;
    int length = LoopbackAddress(family, 0, &address);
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
      listener_(listener),
      reply_(std::move(reply)),
      buffer_(kReadBufferSize),
      floodBuffer_(kReadBufferSize),
      started_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      connected_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      jobReady_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      jobDone_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    stream_.pipe = pipe;
    thread_ = std::thread([this] { Run(); });
}

bool Peer::Shutdown() {
    // Only the kind: a job that ran out of time may still be using the rest.
    job_.kind = Job::Stop;
    ::SetEvent(jobReady_);
    if (!thread_.joinable()) return true;
    // A peer still waiting for its connection, or stuck in a read, is woken
    // by cancelling its blocking call.
    HANDLE native = reinterpret_cast<HANDLE>(thread_.native_handle());
    if (::WaitForSingleObject(native, 2000) != WAIT_OBJECT_0) {
        ::CancelSynchronousIo(native);
        if (transport_ == Transport::Pipe && stream_.pipe != INVALID_HANDLE_VALUE)
            ::DisconnectNamedPipe(stream_.pipe);
        if (stream_.socket != INVALID_SOCKET) ::shutdown(stream_.socket, SD_BOTH);
        if (::WaitForSingleObject(native, 2000) != WAIT_OBJECT_0) return false;
    }
    thread_.join();
    return true;
}

Peer::~Peer() {
    ::CloseHandle(started_);
    ::CloseHandle(connected_);
    ::CloseHandle(jobReady_);
    ::CloseHandle(jobDone_);
}

bool Peer::WaitConnected(DWORD timeoutMs) {
    return ::WaitForSingleObject(connected_, timeoutMs) == WAIT_OBJECT_0;
}

void Peer::Post(const JobOrder& job) {
    job_ = job;
    ::SetEvent(jobReady_);
}

void Peer::StartSend(const std::vector<uint8_t>* bytes, size_t chunk, uint32_t repeat) {
    Post({.kind = Job::Send, .data = bytes, .chunk = chunk, .count = repeat});
}

void Peer::StartReceive(uint64_t total) { Post({.kind = Job::Receive, .count = total}); }

void Peer::StartPingPong(const std::vector<uint8_t>* out, size_t inSize, uint32_t rounds) {
    Post({.kind = Job::PingPong, .data = out, .inSize = inSize, .count = rounds});
}

void Peer::StartFlood(const std::vector<uint8_t>* bytes, uint32_t perBuffer, size_t answerSize,
                      uint32_t repeat, DWORD durationMs) {
    // The last flood's figures go before the job is posted, not when the
    // peer's thread takes it up: a caller that looks at once (is the flood
    // written? how many messages?) would otherwise see the last flood's
    // "written" beside this one's count of 0 and stop before it began.
    floodMessages_.store(0);
    floodWritten_.store(false);
    floodWriteSeconds_.store(0);
    floodReadSeconds_.store(0);
    floodReadAtWriteEnd_.store(0);
    floodBytesRead_.store(0);
    Post({.kind = Job::Flood, .data = bytes, .inSize = answerSize, .count = repeat,
          .perBuffer = perBuffer, .durationMs = durationMs});
}

bool Peer::Wait(DWORD timeoutMs) {
    return ::WaitForSingleObject(jobDone_, timeoutMs) == WAIT_OBJECT_0 && jobOk_.load();
}

bool Peer::Accept() {
    if (transport_ == Transport::Pipe) {
        return ::ConnectNamedPipe(stream_.pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    }
    stream_.socket = ::accept(listener_, nullptr, nullptr);
    if (stream_.socket == INVALID_SOCKET) return false;
    // One write of the server's is one segment on the wire, as a server that
    // answers promptly would have it.
    const BOOL on = TRUE;
    ::setsockopt(stream_.socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return true;
}

// The first message on every connection is the opening request; anything
// else is answered all the same (a raw baseline sends the same request).
bool Peer::AnswerOpen() {
    uint8_t* b = buffer_.data();
    if (!stream_.ReadExact(b, 4)) return false;
    const uint32_t size = host::ReadU32(b, 0);
    if (size < 4 || size > buffer_.size()) return false;
    if (!stream_.ReadExact(b + 4, size - 4)) return false;
    return stream_.Write(reply_.data(), reply_.size());
}

bool Peer::RunJob() {
    switch (job_.kind) {
        case Job::Send:
            for (uint64_t r = 0; r < job_.count; ++r) {
                const uint8_t* p = job_.data->data();
                size_t left = job_.data->size();
                while (left > 0) {
                    const size_t n = std::min(left, job_.chunk);
                    if (!stream_.Write(p, n)) return false;
                    p += n;
                    left -= n;
                }
            }
            return true;
        case Job::Receive: {
            uint64_t have = 0;
            while (have < job_.count) {
                size_t got = 0;
                const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), job_.count - have));
                if (!stream_.Read(buffer_.data(), want, &got)) return false;
                have += got;
                bytesReceived_.fetch_add(got);
            }
            return true;
        }
        case Job::PingPong:
            for (uint64_t r = 0; r < job_.count; ++r) {
                if (!stream_.Write(job_.data->data(), job_.data->size())) return false;
                if (!stream_.ReadExact(buffer_.data(), job_.inSize)) return false;
                bytesReceived_.fetch_add(job_.inSize);
            }
            return true;
        case Job::Flood:
            return RunFlood();
        case Job::None:
        case Job::Stop:
            break;
    }
    return false;
}

bool Peer::RunFlood() {
    using Clock = std::chrono::steady_clock;
    auto secondsSince = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const JobOrder job = job_;  // its figures were reset by StartFlood
    // Bytes the reader must see: unknown while a flood by duration runs.
    std::atomic<uint64_t> owed{job.count != 0 ? job.count * job.perBuffer * job.inSize : UINT64_MAX};
    std::atomic<bool> readOk{true};
    const auto start = Clock::now();
    std::thread reader([&] {
        uint64_t have = 0;
        while (have < owed.load()) {
            size_t got = 0;
            if (!stream_.Read(floodBuffer_.data(), floodBuffer_.size(), &got)) {
                readOk.store(false);
                return;
            }
            have += got;
            floodBytesRead_.store(have);
            bytesReceived_.fetch_add(got);
        }
        floodReadSeconds_.store(secondsSince(start));
    });
    bool written = true;
    const size_t messageSize = job.data->size() / job.perBuffer;
    for (uint64_t r = 0; written && (job.count != 0 ? r < job.count : secondsSince(start) * 1000 < job.durationMs);
         ++r) {
        written = stream_.Write(job.data->data(), job.data->size());
        if (written) floodMessages_.fetch_add(job.perBuffer);
    }
    if (written && job.count == 0) {
        // The closing message: its answer is the last the reader waits for.
        owed.store((floodMessages_.load() + 1) * job.inSize);
        written = stream_.Write(job.data->data(), messageSize);
        if (written) floodMessages_.fetch_add(1);
    }
    floodWriteSeconds_.store(secondsSince(start));
    floodReadAtWriteEnd_.store(floodBytesRead_.load());
    floodWritten_.store(true);
    // A failed write leaves the reader waiting for answers that will not
    // come: the connection is ended under it.
    if (!written) {
        if (transport_ == Transport::Pipe)
            ::DisconnectNamedPipe(stream_.pipe);
        else
            ::shutdown(stream_.socket, SD_BOTH);
    }
    reader.join();
    return written && readOk.load();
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
        if (job_.kind == Job::Stop) break;
        jobOk_.store(RunJob());
        ::SetEvent(jobDone_);
    }
    // The last bytes reach the other side before the connection goes.
    if (transport_ == Transport::Pipe) {
        ::FlushFileBuffers(stream_.pipe);
        ::DisconnectNamedPipe(stream_.pipe);
    } else {
        ::shutdown(stream_.socket, SD_BOTH);
    }
    stream_.Close();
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
