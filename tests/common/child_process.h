// Starts a program built beside the test programs with the standard handles
// given: INPUT as its standard input, OUTPUT as both its standard output and
// error. Both must be inheritable; the caller keeps its own ends and closes
// the process and thread handles it gets back.
#pragma once

#include "module_path.h"

#include <windows.h>

#include <string>

namespace test_support {

inline bool StartBesideThisProgram(const wchar_t* program, const std::wstring& arguments, HANDLE input,
                                   HANDLE output, PROCESS_INFORMATION& process) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    std::wstring command = L"\"" + BesideThisProgram(program) + L"\" " + arguments;
    process = {};
    return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                            &process) != FALSE;
}

}  // namespace test_support
