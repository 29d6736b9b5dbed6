// Names and files of one test run's own: pipe and file names that no other
// run shares, the temporary folder, and a file read whole.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace taptest {

// Names of this run's own: process ids come round again under Wine.
inline std::wstring Unique(const wchar_t* what) {
    static const std::wstring run =
        std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
    return std::wstring(what) + L"-" + run;
}

inline std::wstring TempFolder() {
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    return folder;
}

// The whole file, or nothing when it cannot be read.
inline std::string ReadFileText(const std::wstring& path) {
    std::string text;
    if (std::FILE* in = ::_wfopen(path.c_str(), L"rb")) {
        char block[4096];
        for (size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) text.append(block, n);
        std::fclose(in);
    }
    return text;
}

}  // namespace taptest
