// Where the test programs find the gauge module: it is built into the same
// folder as they are (bin/ of the build tree).
#pragma once

#include <windows.h>

#include <string>

namespace test_support {

inline std::wstring ModuleBesideThisProgram() {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + L"BatteryChargerGauges.dll";
}

}  // namespace test_support
