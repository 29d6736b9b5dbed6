// Where the test programs find what the build puts beside them (bin/ of the
// build tree): the gauge module, simhost.exe, simlink-doctor.exe.
#pragma once

#include <windows.h>

#include <string>

namespace test_support {

inline std::wstring BesideThisProgram(const wchar_t* file) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + file;
}

inline std::wstring ModuleBesideThisProgram() { return BesideThisProgram(L"BatteryChargerGauges.dll"); }

}  // namespace test_support
