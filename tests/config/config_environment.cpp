// See config_environment.h. Failures to set the environment up are fatal to
// the test: gtest's ADD_FAILURE marks the case failed, and the case then runs
// against whatever folders the client finds.
#include "config_environment.h"

#include "host_identity.h"

#include <gtest/gtest.h>

#include <shlobj.h>

namespace simlink::testing {

namespace {

// The constructor saves the value under this key of the current user and the destructor puts it
// back, so both ends must use the same path.
constexpr wchar_t kShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kPersonal[] = L"Personal";

std::wstring TempFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetTempPathW(MAX_PATH, path);
    // The returned length leaves out the terminator, and the path ends in a backslash, so the
    // constructor appends its folder name directly.
    return std::wstring(path, length);
}

std::wstring UserFolder(const std::wstring& root) { return root + L"\\user"; }
std::wstring CurrentFolder(const std::wstring& root) { return root + L"\\current"; }

// The ASSERT macros return from this helper only, which is why it returns void; its caller carries
// on after a failure.
void SetPersonal(const std::wstring& value) {
    UniqueRegKey key;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_SET_VALUE, key.put()),
              ERROR_SUCCESS);
    // The expandable type lets a restored setting such as "%USERPROFILE%\Documents" go on being
    // expanded. The size is in bytes with the terminator, so ten characters take 22.
    ASSERT_EQ(::RegSetValueExW(key.get(), kPersonal, 0, REG_EXPAND_SZ,
                               reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

// Any family other than IPv6 falls to the IPv4 value.
const wchar_t* PortValueName(ConnectionProtocol family) {
    return family == ConnectionProtocol::IPv6 ? hostsim::kPortValueIPv6 : hostsim::kPortValueIPv4;
}

}  // namespace

// Index 7 gives "[SimLink.7]" and a line end. The name is narrowed character by character, which
// keeps it intact as long as it is ASCII.
std::string SectionHeader(uint32_t index) {
    wchar_t name[kSectionNameCapacity];
    SectionName(index, name);
    std::string text = "[";
    for (const wchar_t* c = name; *c != L'\0'; ++c) text += static_cast<char>(*c);
    return text + "]\r\n";
}

// The process id keeps programs running at once apart. Two environments in one process would share
// folders and registry values, so their lifetimes must not overlap.
ConfigEnvironment::ConfigEnvironment()
    : root_(TempFolder() + L"simlink-config-" + std::to_wstring(::GetCurrentProcessId())) {
    ::CreateDirectoryW(root_.c_str(), nullptr);
    ::CreateDirectoryW(UserFolder(root_).c_str(), nullptr);
    ::CreateDirectoryW(CurrentFolder(root_).c_str(), nullptr);

    wchar_t saved[MAX_PATH * 2];
    DWORD bytes = sizeof(saved);
    // The old setting has to be read before SetPersonal overwrites it. RRF_NOEXPAND returns it
    // with its variables unexpanded, so that the destructor writes back what was there and not one
    // expanded path.
    hadPersonal_ = ::RegGetValueW(HKEY_CURRENT_USER, kShellFolders, kPersonal,
                                  RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                                  saved, &bytes) == ERROR_SUCCESS;
    if (hadPersonal_) savedPersonal_ = saved;
    SetPersonal(UserFolder(root_));

    wchar_t directory[MAX_PATH];
    // The call fills the buffer while the arguments are evaluated, before assign copies from it.
    savedDirectory_.assign(directory, ::GetCurrentDirectoryW(MAX_PATH, directory));
    EXPECT_TRUE(::SetCurrentDirectoryW(CurrentFolder(root_).c_str()));

    for (ConfigFolder folder : kConfigSearchOrder) WriteFile(folder, "");
    RemovePorts();

    wchar_t path[MAX_PATH];
    // Asks the client's own lookup for the path and compares it with the one WriteFile uses; if
    // they differed, tests would write files the client doesn't read.
    EXPECT_TRUE(ConfigFilePath(ConfigFolder::Documents, path));
    EXPECT_EQ(std::wstring(path), FilePath(ConfigFolder::Documents))
        << "the user's documents folder was not redirected";
}

// The files go first because RemoveDirectoryW takes only empty folders, and the current directory
// is moved away first because Windows does not remove a folder that is in use as one.
ConfigEnvironment::~ConfigEnvironment() {
    for (ConfigFolder folder : kConfigSearchOrder) WriteFile(folder, "");
    RemovePorts();
    ::SetCurrentDirectoryW(savedDirectory_.c_str());
    // A setting that was absent is deleted again, not left behind as an empty value.
    if (hadPersonal_) {
        SetPersonal(savedPersonal_);
    } else {
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kShellFolders, kPersonal);
    }
    ::RemoveDirectoryW(UserFolder(root_).c_str());
    ::RemoveDirectoryW(CurrentFolder(root_).c_str());
    ::RemoveDirectoryW(root_.c_str());
}

std::wstring ConfigEnvironment::FilePath(ConfigFolder folder) const {
    std::wstring directory;
    switch (folder) {
        case ConfigFolder::PublicDocuments: {
            UniqueCoTaskString known;
            if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_PublicDocuments, 0, nullptr, known.put())))
                directory = known.get();
            break;
        }
        case ConfigFolder::Documents: directory = UserFolder(root_); break;
        case ConfigFolder::CurrentDirectory: directory = CurrentFolder(root_); break;
    }
    return directory + L"\\" + hostsim::kConfigFileName;
}

void ConfigEnvironment::WriteFile(ConfigFolder folder, const std::string& text) {
    const std::wstring path = FilePath(folder);
    // The result of the deletion is ignored, so asking for no file where there is none is not an
    // error.
    if (text.empty()) {
        ::DeleteFileW(path.c_str());
        return;
    }
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid()) << "cannot write " << ::testing::PrintToString(path);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                            nullptr));
    ASSERT_EQ(written, text.size());
}

void ConfigEnvironment::SetPort(ConnectionProtocol family, const std::wstring& port) {
    // The terminator is counted in the bytes: "600" is stored as 8.
    SetPortBytes(family, port.c_str(), static_cast<unsigned long>((port.size() + 1) * sizeof(wchar_t)));
}

void ConfigEnvironment::SetPortBytes(ConnectionProtocol family, const void* bytes,
                                     unsigned long size, unsigned long type) {
    UniqueRegKey key;
    // Opens the key, or creates it when this user has none yet.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, hostsim::kRegistryKey, 0, nullptr, 0,
                                KEY_SET_VALUE, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    // Size and type go to the registry as given, so a test can store a value without a terminator
    // or one that is not a string.
    ASSERT_EQ(::RegSetValueExW(key.get(), PortValueName(family), 0, type,
                               static_cast<const BYTE*>(bytes), size),
              ERROR_SUCCESS);
}

// Only the values go; the key stays, and a value already missing is ignored.
void ConfigEnvironment::RemovePorts() {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, hostsim::kRegistryKey, hostsim::kPortValueIPv4);
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, hostsim::kRegistryKey, hostsim::kPortValueIPv6);
}

}  // namespace simlink::testing
