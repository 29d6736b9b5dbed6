// The module's file as `simhost live` watches it, and the private copies it
// loads from.
//
// ModuleWatcher notices a rebuild: the file's size or write time differs
// from what was last loaded, and has then stayed the same for the settle
// time (a linker writes a DLL in several goes; loading it half written
// would fail for nothing). A file that vanishes counts as changed too, and
// is reported once it is back and settled.
//
// ModuleCopy: Windows refuses to overwrite a DLL that is loaded, so the
// module is loaded from a copy of its own, in the temporary folder, named
// after this process and a count. The build can then overwrite the watched
// file while the host runs. The copy goes when the next one is made (after
// the module it holds was unloaded) and with the object.
//
// Threads: both belong to the live session's main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace host::live {

// What a file looks like from outside: enough to see that it changed.
struct FileStamp {
    bool exists = false;
    uint64_t size = 0;
    uint64_t writeTime = 0;  // FILETIME, 100 ns since 1601
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::wstring& path);

class ModuleWatcher {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSettle = std::chrono::milliseconds(200);

    explicit ModuleWatcher(std::wstring path) : path_(std::move(path)) {}

    // The file as it was when it was loaded, or tried.
    void Loaded(const FileStamp& stamp) { loaded_ = stamp; }
    // Looks at the file now: true once when a change has settled (the stamp
    // it settled at in *stamp).
    bool Settled(Clock::time_point now, FileStamp* stamp);

    const std::wstring& path() const noexcept { return path_; }

private:
    std::wstring path_;
    FileStamp loaded_;
    FileStamp seen_;
    Clock::time_point seenSince{};
};

class ModuleCopy {
public:
    ModuleCopy() = default;
    ~ModuleCopy();
    ModuleCopy(const ModuleCopy&) = delete;
    ModuleCopy& operator=(const ModuleCopy&) = delete;

    // Copies `source` to a fresh private file (removing the previous copy,
    // whose module must be unloaded by now); its path, or empty with the
    // reason in *error.
    std::wstring Make(const std::wstring& source, std::string* error);

private:
    void RemoveCurrent();
    std::wstring current_;
    unsigned count_ = 0;
};

// "2027-01-05 05:31:49 UTC" for a FILETIME.
std::string DescribeWriteTime(uint64_t writeTime);

}  // namespace host::live
