// Watching the module's file and copying it for loading (see
// module_reloader.h).
#include "module_reloader.h"

#include <windows.h>

#include <cstdio>

namespace host::live {

FileStamp StampOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return {};
    FileStamp stamp;
    stamp.exists = true;
    stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.writeTime = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                      data.ftLastWriteTime.dwLowDateTime;
    return stamp;
}

bool ModuleWatcher::Settled(Clock::time_point now, FileStamp* stamp) {
    const FileStamp current = StampOf(path_);
    if (current != seen_) {
        seen_ = current;
        seenSince = now;
        return false;
    }
    if (current == loaded_ || !current.exists || now - seenSince < kSettle) return false;
    loaded_ = current;
    *stamp = current;
    return true;
}

ModuleCopy::~ModuleCopy() { RemoveCurrent(); }

void ModuleCopy::RemoveCurrent() {
    if (!current_.empty()) ::DeleteFileW(current_.c_str());
    current_.clear();
}

std::wstring ModuleCopy::Make(const std::wstring& source, std::string* error) {
    RemoveCurrent();
    wchar_t folder[MAX_PATH + 1] = {};
    if (::GetTempPathW(MAX_PATH + 1, folder) == 0) {
        *error = "no temporary folder for the module's copy (error " + std::to_string(::GetLastError()) + ")";
        return {};
    }
    const std::wstring copy = std::wstring(folder) + L"simhost-live-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(++count_) + L".dll";
    if (!::CopyFileW(source.c_str(), copy.c_str(), FALSE)) {
        *error = "cannot copy the module to a private file (error " + std::to_string(::GetLastError()) + ")";
        return {};
    }
    current_ = copy;
    return copy;
}

std::string DescribeWriteTime(uint64_t writeTime) {
    FILETIME file{static_cast<DWORD>(writeTime), static_cast<DWORD>(writeTime >> 32)};
    SYSTEMTIME t{};
    if (!::FileTimeToSystemTime(&file, &t)) return "?";
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return text;
}

}  // namespace host::live
