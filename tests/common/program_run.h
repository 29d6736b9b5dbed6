// A program built beside the test programs (simhost.exe, simlink-doctor.exe),
// run to its end with these arguments: its exit code and what it printed on
// standard output and error together. Its standard input is the NUL device,
// so a program that waits for its input sees it end at once.
#pragma once

#include "child_process.h"

#include <windows.h>

#include <string>

namespace test_support {

struct ProgramRun {
    DWORD exitCode = 0xFFFFFFFF;  // also when it could not be started or did not end in time
    std::string output;
};

inline ProgramRun RunProgram(const wchar_t* program, const std::wstring& arguments, DWORD timeoutMs = 60000) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ProgramRun run;
    if (!::CreatePipe(&read, &write, &inherit, 0)) return run;
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    PROCESS_INFORMATION process{};
    const bool started = StartBesideThisProgram(program, arguments, nul, write, process);
    ::CloseHandle(write);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    if (!started) {
        ::CloseHandle(read);
        return run;
    }
    // Read as it comes, so that a full pipe never holds the program up; a
    // program still running after the timeout is ended.
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    char buffer[4096];
    for (bool ended = false;;) {
        DWORD available = 0, got = 0;
        while (::PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
               ::ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0)
            run.output.append(buffer, got);
        if (ended) break;
        ended = ::WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0;
        if (!ended && ::GetTickCount64() >= deadline) {
            ::TerminateProcess(process.hProcess, 0xFFFFFFFF);
            ::WaitForSingleObject(process.hProcess, 10000);
            break;
        }
    }
    // One that was ended has the exit code it was ended with, 0xFFFFFFFF.
    if (::WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(process.hProcess, &run.exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(read);
    return run;
}

}  // namespace test_support
