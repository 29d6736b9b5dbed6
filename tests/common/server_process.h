// The stand-in link server in a process of its own (`simhost serve`, built
// beside the test programs): for cases whose census must not count the
// server's memory and handles, and for a server that can be killed outright.
#pragma once

#include "child_process.h"

#include <windows.h>

#include <chrono>
#include <string>

namespace test_support {

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { Kill(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts `simhost serve ARGUMENTS` and waits for its "ready" line, which
    // it writes once it listens; false (with the process gone) when the
    // server ends first or the line has not come within `bound`. A Wine
    // process start takes seconds on two loaded cores (one waited 8 s for):
    // the bound is well above that, and a start that fails says why in
    // said(): what the server wrote, and whether and how it ended.
    bool Start(const std::wstring& arguments, std::chrono::milliseconds bound = std::chrono::seconds(90)) {
        return StartProgram(L"simhost.exe", L"serve " + arguments, bound);
    }

    // The same for another program of the build that says "ready" and stops
    // on "stop" (simlink-tap.exe).
    bool StartProgram(const wchar_t* program, const std::wstring& arguments,
                      std::chrono::milliseconds bound = std::chrono::seconds(90)) {
        Kill();
        said_.clear();
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        if (!::CreatePipe(&childIn, &input_, &inherit, 0)) return false;
        if (!::CreatePipe(&output_, &childOut, &inherit, 0)) {
            ::CloseHandle(childIn);
            return false;
        }
        // Our ends stay ours.
        ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);

        PROCESS_INFORMATION process{};
        const bool started =
            StartBesideThisProgram(program, arguments, childIn, childOut, process);
        ::CloseHandle(childIn);
        ::CloseHandle(childOut);
        if (!started) {
            Close();
            return false;
        }
        ::CloseHandle(process.hThread);
        process_ = process.hProcess;
        const auto begun = std::chrono::steady_clock::now();
        said_ = ReadUntil("ready\n", begun + bound);
        if (said_.find("ready\n") == std::string::npos) {
            DWORD code = STILL_ACTIVE;
            ::GetExitCodeProcess(process_, &code);
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
            said_ += "(after " + std::to_string(waited.count()) + " ms, " +
                     (code == STILL_ACTIVE ? std::string("still running") : "exit code " + std::to_string(code)) + ")";
            Kill();
            return false;
        }
        return true;
    }

    // What the server wrote during the last Start.
    const std::string& said() const { return said_; }

    // Asks the server to stop and gives its last line ("connections N,
    // requests M, subscriptions S, definitions D, object data K, ticks T,
    // refused frames F, battery V V"), or "" when it did not answer.
    std::string Stop() {
        if (process_ == nullptr) return {};
        DWORD written = 0;
        ::WriteFile(input_, "stop\n", 5, &written, nullptr);
        std::string summary = ReadUntil("\n", std::chrono::steady_clock::now() + std::chrono::seconds(30));
        ::WaitForSingleObject(process_, 10000);
        Kill();
        if (!summary.empty() && summary.back() == '\n') summary.pop_back();
        return summary;
    }

    // Ends the server at once, as a crash would; nothing of it is left.
    void Kill() {
        if (process_ != nullptr) {
            ::TerminateProcess(process_, 1);
            ::WaitForSingleObject(process_, 10000);
            ::CloseHandle(process_);
            process_ = nullptr;
        }
        Close();
    }

    bool running() const { return process_ != nullptr; }

private:
    // Reads the server's output until `end` was seen, its output ended or
    // `deadline` passed. Its standard output is in text mode: lines end in
    // "\r\n", kept as "\n". An anonymous pipe has no overlapped reads, so
    // it reads only what has arrived, and looks again a moment later.
    std::string ReadUntil(const char* end, std::chrono::steady_clock::time_point deadline) {
        std::string text;
        while (text.find(end) == std::string::npos) {
            DWORD available = 0;
            if (!::PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) break;  // output ended
            if (available == 0) {
                if (std::chrono::steady_clock::now() > deadline) break;
                ::Sleep(5);
                continue;
            }
            char block[256];
            DWORD got = 0;
            if (!::ReadFile(output_, block, available < sizeof block ? available : sizeof block, &got, nullptr)) break;
            for (DWORD i = 0; i < got; ++i)
                if (block[i] != '\r') text += block[i];
        }
        return text;
    }

    void Close() {
        for (HANDLE* handle : {&input_, &output_}) {
            if (*handle != nullptr) ::CloseHandle(*handle);
            *handle = nullptr;
        }
    }

    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;   // the server's standard input
    HANDLE output_ = nullptr;  // its standard output and error
    std::string said_;
};

}  // namespace test_support
