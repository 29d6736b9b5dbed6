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

    // Starts `simhost serve ARGUMENTS` and waits for its "ready" line; false
    // (with the process gone) when it does not come.
    bool Start(const std::wstring& arguments) {
        Kill();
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
            StartBesideThisProgram(L"simhost.exe", L"serve " + arguments, childIn, childOut, process);
        ::CloseHandle(childIn);
        ::CloseHandle(childOut);
        if (!started) {
            Close();
            return false;
        }
        ::CloseHandle(process.hThread);
        process_ = process.hProcess;
        if (ReadUntil("ready\n").find("ready\n") == std::string::npos) {
            Kill();
            return false;
        }
        return true;
    }

    // Asks the server to stop and gives its last line ("connections N,
    // requests M, subscriptions S, definitions D, object data K, ticks T,
    // refused frames F, battery V V"), or "" when it did not answer.
    std::string Stop() {
        if (process_ == nullptr) return {};
        DWORD written = 0;
        ::WriteFile(input_, "stop\n", 5, &written, nullptr);
        std::string summary = ReadUntil("\n");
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
    // Reads the server's output until `end` was seen or its output ended.
    // Its standard output is in text mode: lines end in "\r\n", kept as "\n".
    std::string ReadUntil(const char* end) {
        std::string text;
        char c;
        DWORD got = 0;
        while (text.find(end) == std::string::npos && ::ReadFile(output_, &c, 1, &got, nullptr) && got == 1)
            if (c != '\r') text += c;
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
};

}  // namespace test_support
