// Rows of simlink-tap: what it adds between a client and its server, the
// tap (with its trace written to a file) against the same client and server
// connected directly, in the same run: a request's round trip (an open
// request and its reply) and a flood of requests (how fast their bytes get
// through).
//
// The server is a raw one of this file, on pipes of its own: a thread per
// connection that reads with blocking calls and, for the round trip,
// answers each open request with a reply of the reply's size, so that no
// work of the stand-in host's is in either figure.
#include "bench_context.h"

#include "host/link/wire_server.h"
#include "tap/tap.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace bench {

namespace {

constexpr DWORD kBuffer = 64 * 1024;
constexpr DWORD kTimeoutMs = 60000;

std::wstring PipeName(const wchar_t* what) {
    return std::wstring(L"\\\\.\\pipe\\bench-") + what + L"-" + std::to_wstring(::GetCurrentProcessId());
}

// The raw server: each connection of its pipe read to its end; in echo mode
// a reply written for each open request's worth of bytes.
class RawPipeServer {
public:
    RawPipeServer(std::wstring name, bool echo) : name_(std::move(name)), echo_(echo) {
        reply_ = host::BuildOpenReply(1, 1, "bench");
        thread_ = std::thread([this] { Serve(); });
        while (!listening_.load()) ::Sleep(1);
    }
    ~RawPipeServer() {
        stopping_ = true;
        // A connection of our own ends the wait for a client.
        HANDLE wake = ::CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (wake != INVALID_HANDLE_VALUE) ::CloseHandle(wake);
        thread_.join();
        for (std::thread& t : connections_) t.join();
    }
    const std::wstring& name() const { return name_; }
    uint64_t bytesRead() const { return bytes_.load(); }

private:
    HANDLE Instance() const {
        return ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, kBuffer, kBuffer, 0, nullptr);
    }
    void Serve() {
        HANDLE pipe = Instance();
        listening_ = true;
        while (pipe != INVALID_HANDLE_VALUE) {
            const bool connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
            if (stopping_) {
                ::CloseHandle(pipe);
                return;
            }
            HANDLE next = Instance();
            if (connected) connections_.emplace_back([this, pipe] { Connection(pipe); });
            else ::CloseHandle(pipe);
            pipe = next;
        }
    }
    void Connection(HANDLE pipe) {
        std::vector<uint8_t> buffer(kBuffer);
        uint64_t sinceReply = 0;
        for (DWORD got = 0; ::ReadFile(pipe, buffer.data(), kBuffer, &got, nullptr) && got > 0;) {
            bytes_ += got;
            if (!echo_) continue;
            for (sinceReply += got; sinceReply >= host::kOpenRequestSize; sinceReply -= host::kOpenRequestSize) {
                DWORD written = 0;
                ::WriteFile(pipe, reply_.data(), static_cast<DWORD>(reply_.size()), &written, nullptr);
            }
        }
        ::CloseHandle(pipe);
    }

    const std::wstring name_;
    const bool echo_;
    std::vector<uint8_t> reply_;
    std::atomic<bool> listening_{false}, stopping_{false};
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
    std::vector<std::thread> connections_;  // the serving thread's; joined once it has ended
};

// A tap between `tapPipe` and the raw server's pipe, its trace in a file.
class BenchTap {
public:
    BenchTap(const std::wstring& tapPipe, const std::wstring& serverPipe) {
        wchar_t folder[MAX_PATH];
        ::GetTempPathW(MAX_PATH, folder);
        tracePath_ = std::wstring(folder) + L"bench-tap-" + std::to_wstring(::GetCurrentProcessId()) + L".jsonl";
        trace_ = ::_wfopen(tracePath_.c_str(), L"wb");
        tap::TapOptions options;
        options.listen.pipe = tapPipe.substr(9);  // after \\.\pipe\ .
        options.listen.tcp = false;
        options.server.kind = tap::ServerTarget::Kind::Pipe;
        options.server.port = serverPipe.substr(9);
        options.trace = trace_;
        tap_.emplace(options);
        std::string error;
        started_ = tap_->Start(&error);
    }
    ~BenchTap() {
        tap_.reset();
        if (trace_) std::fclose(trace_);
        ::DeleteFileW(tracePath_.c_str());
    }
    bool started() const { return started_; }

private:
    std::wstring tracePath_;
    std::FILE* trace_ = nullptr;
    std::optional<tap::Tap> tap_;
    bool started_ = false;
};

HANDLE OpenPipe(const std::wstring& name) {
    for (int round = 0; round < 100; ++round) {
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) return h;
        ::WaitNamedPipeW(name.c_str(), 5000);
    }
    return INVALID_HANDLE_VALUE;
}

bool ReadAll(HANDLE pipe, uint8_t* into, size_t size) {
    for (size_t got = 0; got < size;) {
        DWORD n = 0;
        if (!::ReadFile(pipe, into + got, static_cast<DWORD>(size - got), &n, nullptr) || n == 0) return false;
        got += n;
    }
    return true;
}

// `trips` open requests, each written and its reply read before the next.
Side RoundTrips(const std::wstring& pipeName, uint32_t trips) {
    HANDLE pipe = OpenPipe(pipeName);
    if (pipe == INVALID_HANDLE_VALUE) return Side::Fail("no connection");
    const std::vector<uint8_t> request = host::BuildOpenRequest("bench", 1);
    std::vector<uint8_t> reply(host::kOpenReplySize);
    bool ok = true;
    const auto start = Clock::now();
    for (uint32_t i = 0; ok && i < trips; ++i) {
        DWORD written = 0;
        ok = ::WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) &&
             ReadAll(pipe, reply.data(), reply.size());
    }
    const double ns = NanosecondsSince(start);
    ::CloseHandle(pipe);
    return ok ? Side::Time(ns, trips) : Side::Fail("a reply missing");
}

// `requests` object-data requests written in 64 KiB writes, timed until the
// server has read them all.
Side Flood(const std::wstring& pipeName, const RawPipeServer& server, uint32_t requests) {
    HANDLE pipe = OpenPipe(pipeName);
    if (pipe == INVALID_HANDLE_VALUE) return Side::Fail("no connection");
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
    for (uint32_t i = 0; ok && i < blocks; ++i) {
        DWORD written = 0;
        ok = ::WriteFile(pipe, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
    }
    const ULONGLONG deadline = ::GetTickCount64() + kTimeoutMs;
    while (ok && server.bytesRead() - before < total && ::GetTickCount64() < deadline) ::Sleep(0);
    const double ns = NanosecondsSince(start);
    ::CloseHandle(pipe);
    if (!ok || server.bytesRead() - before < total) return Side::Fail("requests missing");
    return Side::Time(ns, static_cast<double>(blocks) * perBlock);
}

}  // namespace

void RunTapRows(Context& context) {
    if (!context.Wanted("simlink-tap")) return;
    const std::wstring echoPipe = PipeName(L"echo"), sinkPipe = PipeName(L"sink");
    const std::wstring echoTap = PipeName(L"tap-echo"), sinkTap = PipeName(L"tap-sink");
    RawPipeServer echo(echoPipe, true), sink(sinkPipe, false);
    BenchTap tapToEcho(echoTap, echoPipe), tapToSink(sinkTap, sinkPipe);
    if (!tapToEcho.started() || !tapToSink.started()) {
        std::fprintf(stderr, "bench: the tap rows not run: a tap could not listen\n");
        return;
    }
    const uint32_t trips = context.Ops(2000);
    context.Row(RowResult::Meta("simlink-tap: open request and reply, pipe through the tap", "the same, pipe direct",
                                "trip", 0.0),
                [&] { return RoundTrips(echoTap, trips); }, [&] { return RoundTrips(echoPipe, trips); });
    const uint32_t requests = context.Ops(200000);
    // At least 0.9 times the direct rate: a time per request at most 1/0.9 of it.
    context.Row(RowResult::Meta("simlink-tap: flood of 44-byte requests, pipe through the tap",
                                "the same, pipe direct", "msg", 1.0 / 0.9),
                [&] { return Flood(sinkTap, sink, requests); }, [&] { return Flood(sinkPipe, sink, requests); });
}

}  // namespace bench
