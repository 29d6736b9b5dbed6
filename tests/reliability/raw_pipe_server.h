// A named-pipe server of the test's own, for streams the stand-in host's
// scripts cannot produce: bytes made as they are written, in pieces of any
// size, at the pace the pipe takes them, and a hostile reply the test builds
// byte by byte. One byte-mode instance on a name of its own, so cases need no
// lock on the standard pipe.
//
// Every wait is bounded: a client that never connects or stops reading makes
// a call fail, never hang the case.
#pragma once

#include "win_handles.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace reliability {

class RawPipeServer {
public:
    // A name no other case or program uses: "reliability-<stem>-<pid>-<n>".
    explicit RawPipeServer(const wchar_t* stem) {
        static std::atomic<int> serial{0};
        name_ = std::wstring(L"reliability-") + stem + L"-" + std::to_wstring(::GetCurrentProcessId()) +
                L"-" + std::to_wstring(serial.fetch_add(1));
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    ~RawPipeServer() { Close(); }
    RawPipeServer(const RawPipeServer&) = delete;
    RawPipeServer& operator=(const RawPipeServer&) = delete;

    // The pipe's own name, what a client's Connect takes as its port.
    const std::wstring& name() const { return name_; }

    // Creates the instance and starts waiting for a client in the background.
    bool Listen() {
        const std::wstring full = L"\\\\.\\pipe\\" + name_;
        pipe_.reset(::CreateNamedPipeW(full.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kBuffer,
                                       kBuffer, 0, nullptr));
        if (!pipe_) return false;
        connect_ = OVERLAPPED{};
        connect_.hEvent = event_.get();
        ::ResetEvent(event_.get());
        if (::ConnectNamedPipe(pipe_.get(), &connect_)) return connected_ = true;
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED) return connected_ = true;
        return error == ERROR_IO_PENDING;
    }

    bool WaitForClient(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        if (connected_) return true;
        if (!pipe_) return false;
        if (::WaitForSingleObject(event_.get(), Millis(bound)) != WAIT_OBJECT_0) return false;
        DWORD ignored = 0;
        connected_ = ::GetOverlappedResult(pipe_.get(), &connect_, &ignored, FALSE) != FALSE;
        return connected_;
    }

    // Writes every byte, as one write call; false when the client went or
    // the pipe took nothing for `bound`.
    bool Write(const void* data, size_t size, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        if (!pipe_ || size == 0) return pipe_.valid();
        OVERLAPPED write{};
        write.hEvent = event_.get();
        ::ResetEvent(event_.get());
        DWORD written = 0;
        if (!::WriteFile(pipe_.get(), data, static_cast<DWORD>(size), nullptr, &write)) {
            if (::GetLastError() != ERROR_IO_PENDING) return false;
            if (::WaitForSingleObject(event_.get(), Millis(bound)) != WAIT_OBJECT_0) {
                ::CancelIoEx(pipe_.get(), &write);
                ::GetOverlappedResult(pipe_.get(), &write, &written, TRUE);
                return false;
            }
        }
        return ::GetOverlappedResult(pipe_.get(), &write, &written, TRUE) && written == size;
    }

    // A plain close: what was written stays readable, then the client sees the end.
    void Close() {
        pipe_.reset();
        connected_ = false;
    }

private:
    static constexpr DWORD kBuffer = 65536;
    static DWORD Millis(std::chrono::milliseconds bound) { return static_cast<DWORD>(bound.count()); }

    std::wstring name_;
    simlink::UniqueFile pipe_;
    simlink::UniqueHandle event_;
    OVERLAPPED connect_{};
    bool connected_ = false;
};

}  // namespace reliability
