// A raw client for the host's tests: a pipe or TCP stream opened by hand,
// without the module's client, with bounded reads.
#pragma once

#include "link_server.h"
#include "loopback_address.h"

#include "pipe_stream.h"  // kPipeBusyWaitMs: the raw client waits as the module's client does
#include "win_handles.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace hosttest {

// How a stream ended (or did not) while reading.
enum class End { Open, Closed, Failed };

class RawStream {
public:
    RawStream() = default;

    // Opens the pipe as the module's client does: while every instance is
    // busy, waits for one with WaitNamedPipeW and opens again; any other
    // error, or a wait that gives up, fails the open (error() tells which).
    bool OpenPipe(const std::wstring& name) {
        while (!TryOpenPipe(name)) {
            if (error_ != ERROR_PIPE_BUSY) return false;
            if (!::WaitNamedPipeW(name.c_str(), simlink::kPipeBusyWaitMs)) {
                error_ = ::GetLastError();
                return false;
            }
        }
        return true;
    }

    // One open, no waiting: for tests of a busy pipe.
    bool TryOpenPipe(const std::wstring& name) {
        isPipe_ = true;
        pipe_.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (!pipe_.valid()) {
            error_ = ::GetLastError();
            return false;
        }
        error_ = 0;
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        return true;
    }

    bool OpenTcp(int family, uint16_t port) {
        isPipe_ = false;
        sock_.reset(::socket(family, SOCK_STREAM, IPPROTO_TCP));
        if (!sock_) {
            error_ = static_cast<uint32_t>(::WSAGetLastError());
            return false;
        }
        sockaddr_storage address;
        const int length = host::LoopbackAddress(family, port, &address);
        if (::connect(sock_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
            error_ = static_cast<uint32_t>(::WSAGetLastError());
            return false;
        }
        return true;
    }

    bool Open(host::LinkTransport transport, const host::LinkServer& server) {
        switch (transport) {
        case host::LinkTransport::Pipe: return OpenPipe(server.PipeName());
        case host::LinkTransport::Tcp4: return OpenTcp(AF_INET, server.PortIPv4());
        case host::LinkTransport::Tcp6: return OpenTcp(AF_INET6, server.PortIPv6());
        default: return false;
        }
    }

    bool Write(const std::vector<uint8_t>& bytes) {
        if (isPipe_) {
            OVERLAPPED ov{};
            simlink::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            ov.hEvent = done.get();
            DWORD written = 0;
            if (!::WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov) &&
                ::GetLastError() != ERROR_IO_PENDING) {
                return false;
            }
            return ::GetOverlappedResult(pipe_.get(), &ov, &written, TRUE) && written == bytes.size();
        }
        size_t sent = 0;
        while (sent < bytes.size()) {
            int n = ::send(sock_.get(), reinterpret_cast<const char*>(bytes.data() + sent),
                           static_cast<int>(bytes.size() - sent), 0);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // One read of at most `max` bytes, waiting up to `timeout`. Empty with
    // end() still Open when nothing came in time.
    std::vector<uint8_t> ReadSome(size_t max, std::chrono::milliseconds timeout) {
        std::vector<uint8_t> buffer(max);
        if (end_ != End::Open) return {};
        if (isPipe_) {
            OVERLAPPED ov{};
            ::ResetEvent(event_.get());
            ov.hEvent = event_.get();
            DWORD got = 0;
            if (!::ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(max), nullptr, &ov) &&
                ::GetLastError() != ERROR_IO_PENDING) {
                Finish(::GetLastError());
                return {};
            }
            if (::WaitForSingleObject(event_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
                ::CancelIoEx(pipe_.get(), &ov);
                if (::GetOverlappedResult(pipe_.get(), &ov, &got, TRUE)) {
                    buffer.resize(got);
                    return buffer;
                }
                return {};
            }
            if (!::GetOverlappedResult(pipe_.get(), &ov, &got, FALSE)) {
                Finish(::GetLastError());
                return {};
            }
            buffer.resize(got);
            return buffer;
        }
        DWORD ms = static_cast<DWORD>(timeout.count());
        ::setsockopt(sock_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
        int n = ::recv(sock_.get(), reinterpret_cast<char*>(buffer.data()), static_cast<int>(max), 0);
        if (n > 0) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        if (n == 0) {
            end_ = End::Closed;
        } else if (::WSAGetLastError() != WSAETIMEDOUT) {
            end_ = End::Failed;
            error_ = static_cast<uint32_t>(::WSAGetLastError());
        }
        return {};
    }

    // Reads until `count` bytes came, the stream ended or `timeout` passed.
    std::vector<uint8_t> Read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::vector<uint8_t> all;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (all.size() < count && end_ == End::Open) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            std::vector<uint8_t> piece = ReadSome(std::min<size_t>(count - all.size(), 65536), left);
            all.insert(all.end(), piece.begin(), piece.end());
        }
        return all;
    }

    // Reads whatever comes until the stream ends (or `timeout`).
    std::vector<uint8_t> ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return Read(SIZE_MAX / 2, timeout);
    }

    End end() const { return end_; }
    // The system error of a failed open, or of the read that ended the stream.
    uint32_t error() const { return error_; }

    void Close() {
        pipe_.reset();
        sock_.reset();
    }

private:
    void Finish(DWORD error) {
        error_ = error;
        // A server that closed its end: the pipe is broken (or, after a disconnect, not connected).
        end_ = (error == ERROR_BROKEN_PIPE) ? End::Closed : End::Failed;
    }

    bool isPipe_ = true;
    simlink::UniqueFile pipe_;
    simlink::UniqueHandle event_;
    simlink::UniqueSocket sock_;
    End end_ = End::Open;
    uint32_t error_ = 0;
};

// Winsock for the test program's own sockets.
struct WinsockScope {
    WinsockScope() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockScope() { ::WSACleanup(); }
};

// A pipe name of the test's own, so that cases do not meet on the standard one.
inline std::wstring TestPipeName(const wchar_t* tag) {
    return L"\\\\.\\pipe\\hostlink-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + tag;
}

}  // namespace hosttest
