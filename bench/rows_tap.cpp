// Rows of simlink-tap: what it adds between a client and its server, the
// tap (with its trace written to a file) against the same client and server
// connected directly, in the same run: a request's round trip (an open
// request and its reply) and a flood of requests (how fast their bytes get
// through).
//
// The server is a raw one of this file, on a pipe or a TCP port of its own:
// a thread per connection that reads with blocking calls and, for the round
// trip, answers each open request with a reply of the reply's size, so that
// no work of the stand-in host's is in either figure.
#include "bench_context.h"

#include "wire_server.h"
#include "tap.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include <ws2tcpip.h>

namespace bench {

namespace {

constexpr DWORD kBuffer = 64 * 1024;
constexpr DWORD kTimeoutMs = 60000;

std::wstring PipeName(const wchar_t* what) {
    return std::wstring(L"\\\\.\\pipe\\bench-") + what + L"-" + std::to_wstring(::GetCurrentProcessId());
}

// One end of a connection, a pipe handle or a socket, with blocking calls.
class RawEnd {
public:
    static RawEnd Pipe(HANDLE h) { return RawEnd(h, INVALID_SOCKET); }
    static RawEnd Socket(SOCKET s) { return RawEnd(INVALID_HANDLE_VALUE, s); }
    bool valid() const { return pipe_ != INVALID_HANDLE_VALUE || socket_ != INVALID_SOCKET; }
    void Close() {
        if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        pipe_ = INVALID_HANDLE_VALUE;
        socket_ = INVALID_SOCKET;
    }
    // Some bytes; 0 at the end or on failure.
    size_t Read(uint8_t* into, size_t room) {
        if (socket_ != INVALID_SOCKET) {
            const int n = ::recv(socket_, reinterpret_cast<char*>(into), static_cast<int>(room), 0);
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
        DWORD n = 0;
        return ::ReadFile(pipe_, into, static_cast<DWORD>(room), &n, nullptr) ? n : 0;
    }
    bool ReadAll(uint8_t* into, size_t size) {
        for (size_t got = 0; got < size;) {
            const size_t n = Read(into + got, size - got);
            if (n == 0) return false;
            got += n;
        }
        return true;
    }
    bool Write(const uint8_t* data, size_t size) {
        if (socket_ != INVALID_SOCKET) {
            for (size_t sent = 0; sent < size;) {
                const int n =
                    ::send(socket_, reinterpret_cast<const char*>(data + sent), static_cast<int>(size - sent), 0);
                if (n <= 0) return false;
                sent += static_cast<size_t>(n);
            }
            return true;
        }
        DWORD written = 0;
        return ::WriteFile(pipe_, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
    }

private:
    RawEnd(HANDLE pipe, SOCKET socket) : pipe_(pipe), socket_(socket) {}
    HANDLE pipe_;
    SOCKET socket_;
};

void NoDelay(SOCKET s) {
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Where a raw end connects: a pipe's name, or a TCP port on 127.0.0.1.
struct Place {
    std::wstring pipe;
    uint16_t port = 0;
};

RawEnd Connect(const Place& place) {
    if (place.pipe.empty()) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(place.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            NoDelay(s);
            return RawEnd::Socket(s);
        }
        if (s != INVALID_SOCKET) ::closesocket(s);
        return RawEnd::Socket(INVALID_SOCKET);
    }
    for (int round = 0; round < 100; ++round) {
        HANDLE h =
            ::CreateFileW(place.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) return RawEnd::Pipe(h);
        ::WaitNamedPipeW(place.pipe.c_str(), 5000);
    }
    return RawEnd::Pipe(INVALID_HANDLE_VALUE);
}

// The raw server: each connection read to its end; in echo mode a reply
// written for each open request's worth of bytes.
class RawPeerServer {
public:
    // On a pipe of this name, or (empty) on a TCP port of 127.0.0.1.
    RawPeerServer(std::wstring pipe, bool echo) : echo_(echo) {
        place_.pipe = std::move(pipe);
        reply_ = host::BuildOpenReply(1, 1, "bench");
        if (place_.pipe.empty()) {
            listening_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int length = sizeof address;
            ::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(listening_, SOMAXCONN);
            ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length);
            place_.port = ntohs(address.sin_port);
        } else {
            nextPipe_ = Instance();
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~RawPeerServer() {
        stopping_ = true;
        if (place_.pipe.empty()) {
            ::closesocket(listening_);
        } else {
            // A connection of our own ends the wait for a client.
            RawEnd wake = Connect(place_);
            wake.Close();
        }
        thread_.join();
        for (std::thread& t : connections_) t.join();
    }
    const Place& place() const { return place_; }
    uint64_t bytesRead() const { return bytes_.load(); }

private:
    HANDLE Instance() const {
        return ::CreateNamedPipeW(place_.pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, kBuffer,
                                  kBuffer, 0, nullptr);
    }
    // The next client, or an invalid end once stopping.
    RawEnd Accept() {
        if (place_.pipe.empty()) {
            SOCKET s = ::accept(listening_, nullptr, nullptr);
            if (s != INVALID_SOCKET) NoDelay(s);
            return RawEnd::Socket(s);
        }
        HANDLE pipe = nextPipe_;
        if (pipe == INVALID_HANDLE_VALUE) return RawEnd::Pipe(pipe);
        const bool connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
        nextPipe_ = Instance();
        if (!connected) {
            ::CloseHandle(pipe);
            pipe = INVALID_HANDLE_VALUE;
        }
        return RawEnd::Pipe(pipe);
    }
    void Serve() {
        for (;;) {
            RawEnd end = Accept();
            if (stopping_ || !end.valid()) {
                end.Close();
                if (nextPipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(nextPipe_);
                return;
            }
            connections_.emplace_back([this, end]() mutable { Connection(end); });
        }
    }
    void Connection(RawEnd end) {
        std::vector<uint8_t> buffer(kBuffer);
        uint64_t sinceReply = 0;
        for (size_t got; (got = end.Read(buffer.data(), buffer.size())) > 0;) {
            bytes_ += got;
            if (!echo_) continue;
            for (sinceReply += got; sinceReply >= host::kOpenRequestSize; sinceReply -= host::kOpenRequestSize)
                end.Write(reply_.data(), reply_.size());
        }
        end.Close();
    }

    const bool echo_;
    Place place_;
    SOCKET listening_ = INVALID_SOCKET;
    HANDLE nextPipe_ = INVALID_HANDLE_VALUE;  // the serving thread's, after construction
    std::vector<uint8_t> reply_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
    std::vector<std::thread> connections_;  // the serving thread's; joined once it has ended
};

// A tap in front of the raw server, on the same kind of transport, its
// trace in a file.
class BenchTap {
public:
    explicit BenchTap(const Place& server) {
        wchar_t folder[MAX_PATH];
        ::GetTempPathW(MAX_PATH, folder);
        tracePath_ = std::wstring(folder) + L"bench-tap-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                     std::to_wstring(server.port) + L".jsonl";
        trace_ = ::_wfopen(tracePath_.c_str(), L"wb");
        tap::TapOptions options;
        if (server.pipe.empty()) {
            options.listen.tcp = true;
            options.server.kind = tap::ServerTarget::Kind::Tcp;
            options.server.address = L"127.0.0.1";
            options.server.port = std::to_wstring(server.port);
        } else {
            place_.pipe = server.pipe + L"-tap";
            options.listen.pipe = place_.pipe.substr(9);  // after \\.\pipe\ .
            options.listen.tcp = false;
            options.server.kind = tap::ServerTarget::Kind::Pipe;
            options.server.port = server.pipe.substr(9);
        }
        options.trace = trace_;
        tap_.emplace(options);
        std::string error;
        started_ = tap_->Start(&error);
        if (server.pipe.empty()) place_.port = tap_->listener().portIPv4();
    }
    ~BenchTap() {
        tap_.reset();
        if (trace_) std::fclose(trace_);
        ::DeleteFileW(tracePath_.c_str());
    }
    bool started() const { return started_; }
    const Place& place() const { return place_; }

private:
    std::wstring tracePath_;
    std::FILE* trace_ = nullptr;
    std::optional<tap::Tap> tap_;
    Place place_;
    bool started_ = false;
};

// `trips` open requests, each written and its reply read before the next.
Side RoundTrips(const Place& place, uint32_t trips) {
    RawEnd end = Connect(place);
    if (!end.valid()) return Side::Fail("no connection");
    const std::vector<uint8_t> request = host::BuildOpenRequest("bench", 1);
    std::vector<uint8_t> reply(host::kOpenReplySize);
    bool ok = true;
    const auto start = Clock::now();
    for (uint32_t i = 0; ok && i < trips; ++i)
        ok = end.Write(request.data(), request.size()) && end.ReadAll(reply.data(), reply.size());
    const double ns = NanosecondsSince(start);
    end.Close();
    return ok ? Side::Time(ns, trips) : Side::Fail("a reply missing");
}

// `requests` object-data requests written in 64 KiB writes, timed until the
// server has read them all.
Side Flood(const Place& place, const RawPeerServer& server, uint32_t requests) {
    RawEnd end = Connect(place);
    if (!end.valid()) return Side::Fail("no connection");
    const double volts = 12.0;
    const std::vector<uint8_t> one = host::BuildSetObjectDataRequest(1, 128, 0, 0, 1, sizeof volts, &volts);
    std::vector<uint8_t> block;
    while (block.size() + one.size() <= kBuffer) block.insert(block.end(), one.begin(), one.end());
    const uint32_t perBlock = static_cast<uint32_t>(block.size() / one.size());
    const uint32_t blocks = (requests + perBlock - 1) / perBlock;
    const uint64_t before = server.bytesRead();
    const uint64_t total = static_cast<uint64_t>(blocks) * block.size();
    const auto start = Clock::now();
    bool ok = true;
    for (uint32_t i = 0; ok && i < blocks; ++i) ok = end.Write(block.data(), block.size());
    const ULONGLONG deadline = ::GetTickCount64() + kTimeoutMs;
    while (ok && server.bytesRead() - before < total && ::GetTickCount64() < deadline) ::Sleep(0);
    const double ns = NanosecondsSince(start);
    end.Close();
    if (!ok || server.bytesRead() - before < total) return Side::Fail("requests missing");
    return Side::Time(ns, static_cast<double>(blocks) * perBlock);
}

}  // namespace

void RunTapRows(Context& context) {
    if (!context.Wanted("simlink-tap")) return;
    for (const bool pipe : {true, false}) {
        const char* via = pipe ? "pipe" : "TCP";
        RawPeerServer echo(pipe ? PipeName(L"echo") : L"", true), sink(pipe ? PipeName(L"sink") : L"", false);
        BenchTap tapToEcho(echo.place()), tapToSink(sink.place());
        if (!tapToEcho.started() || !tapToSink.started()) {
            std::fprintf(stderr, "bench: the tap rows over %s not run: a tap could not listen\n", via);
            continue;
        }
        const uint32_t trips = context.Ops(2000);
        context.Row(
            RowResult::Meta(std::string("simlink-tap: open request and reply, ") + via + " through the tap",
                            std::string("the same, ") + via + " direct", "trip", 0.0),
            [&] { return RoundTrips(tapToEcho.place(), trips); }, [&] { return RoundTrips(echo.place(), trips); });
        const uint32_t requests = context.Ops(200000);
        // At least 0.9 times the direct rate: a time per request at most 1/0.9 of it.
        context.Row(
            RowResult::Meta(std::string("simlink-tap: flood of 44-byte requests, ") + via + " through the tap",
                            std::string("the same, ") + via + " direct", "msg", 1.0 / 0.9),
            [&] { return Flood(tapToSink.place(), sink, requests); },
            [&] { return Flood(sink.place(), sink, requests); });
    }
}

}  // namespace bench
