// The module's watcher and its private copies, on files of a temporary
// folder: a change is reported once it has settled, once; a copy is a
// file of its own that goes when the next is made.
#include "module_reloader.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

namespace {

using host::live::ModuleCopy;
using host::live::ModuleWatcher;
using host::live::StampOf;
using Clock = ModuleWatcher::Clock;

std::wstring TempFile(const wchar_t* name) {
    wchar_t folder[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, folder);
    return std::wstring(folder) + name;
}

void Write(const std::wstring& path, const std::string& bytes) {
    std::ofstream(std::filesystem::path(path), std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ModuleWatcher, ReportsAChangeOnceItHasSettled) {
    const std::wstring path = TempFile(L"live-watch-test.dll");
    Write(path, "first build");
    ModuleWatcher watcher(path);
    watcher.Loaded(StampOf(path));
    host::live::FileStamp stamp;
    auto t = Clock::now();
    EXPECT_FALSE(watcher.Settled(t, &stamp));
    EXPECT_FALSE(watcher.Settled(t + std::chrono::seconds(5), &stamp)) << "unchanged since it was loaded";

    Write(path, "second build, longer");
    EXPECT_FALSE(watcher.Settled(t += std::chrono::seconds(6), &stamp)) << "just changed";
    EXPECT_FALSE(watcher.Settled(t + ModuleWatcher::kSettle / 2, &stamp)) << "not settled yet";
    ASSERT_TRUE(watcher.Settled(t += ModuleWatcher::kSettle, &stamp));
    EXPECT_EQ(stamp.size, 20u);
    EXPECT_FALSE(watcher.Settled(t += std::chrono::seconds(1), &stamp)) << "reported once";

    ::DeleteFileW(path.c_str());
    EXPECT_FALSE(watcher.Settled(t += std::chrono::seconds(1), &stamp));
    EXPECT_FALSE(watcher.Settled(t += std::chrono::seconds(1), &stamp)) << "a missing file is not loaded";
    Write(path, "third");
    EXPECT_FALSE(watcher.Settled(t += std::chrono::seconds(1), &stamp));
    EXPECT_TRUE(watcher.Settled(t += std::chrono::seconds(1), &stamp)) << "back and settled";
    ::DeleteFileW(path.c_str());
}

TEST(ModuleCopy, EachCopyIsAFileOfItsOwnUntilTheNext) {
    const std::wstring path = TempFile(L"live-copy-test.dll");
    Write(path, "build one");
    std::string error;
    std::wstring first, second;
    {
        ModuleCopy copies;
        first = copies.Make(path, &error);
        ASSERT_FALSE(first.empty()) << error;
        EXPECT_NE(first, path);
        EXPECT_EQ(StampOf(first).size, 9u);
        Write(path, "build two, overwritten");  // the original may change while the copy is used
        second = copies.Make(path, &error);
        ASSERT_FALSE(second.empty()) << error;
        EXPECT_NE(second, first);
        EXPECT_FALSE(StampOf(first).exists) << "the previous copy is removed";
        EXPECT_EQ(StampOf(second).size, 22u);
        EXPECT_TRUE(copies.Make(TempFile(L"live-copy-test-missing.dll"), &error).empty());
        EXPECT_NE(error.find("cannot copy"), std::string::npos) << error;
    }
    EXPECT_FALSE(StampOf(second).exists) << "the last copy goes with the object";
    ::DeleteFileW(path.c_str());
}

}  // namespace
