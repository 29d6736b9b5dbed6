// Reading "SimLink.cfg" files through the profile functions, and the
// registry ports. Everything degrades quietly: a folder, file, section, key
// or value that cannot be had is skipped. Every folder string the shell hands
// out is released on every path (UniqueCoTaskString).
#include "config.h"

#include "host_identity.h"
#include "os_calls.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <shlwapi.h>

namespace simlink {

namespace {

constexpr wchar_t kKeyProtocol[] = L"Protocol";
constexpr wchar_t kKeyAddress[] = L"Address";
constexpr wchar_t kKeyPort[] = L"Port";
constexpr wchar_t kKeyMaxReceiveSize[] = L"MaxReceiveSize";
constexpr wchar_t kKeyDisableNagle[] = L"DisableNagle";

constexpr wchar_t kProtocolAuto[] = L"Auto";
constexpr wchar_t kProtocolIPv4[] = L"IPv4";
constexpr wchar_t kProtocolIPv6[] = L"IPv6";
constexpr wchar_t kProtocolPipe[] = L"Pipe";

// Values are read into this many characters; the size is given in characters.
constexpr DWORD kValueCapacity = 2048;
// The section presence test reads at most this many characters of key lines.
constexpr DWORD kSectionProbeCapacity = 60;
// A published port: up to nine characters and the terminator.
constexpr DWORD kRegistryPortBytes = 20;

bool KnownFolderFilePath(REFKNOWNFOLDERID id, wchar_t (&path)[MAX_PATH]) {
    UniqueCoTaskString folder;
    if (FAILED(osCalls.getKnownFolderPath(id, 0, nullptr, folder.put())) || !folder) return false;
    return ::PathCombineW(path, folder.get(), hostsim::kConfigFileName) != nullptr;
}

bool IsEmpty(const wchar_t* text) { return ::lstrcmpiW(text, L"") == 0; }

void ReadValue(const wchar_t* file, const wchar_t* section, const wchar_t* key,
               wchar_t (&value)[kValueCapacity]) {
    osCalls.getPrivateProfileString(section, key, L"", value, kValueCapacity, file);
}

}  // namespace

bool ConfigFilePath(ConfigFolder folder, wchar_t (&path)[MAX_PATH]) {
    path[0] = L'\0';
    switch (folder) {
        case ConfigFolder::PublicDocuments:
            return KnownFolderFilePath(FOLDERID_PublicDocuments, path);
        case ConfigFolder::Documents:
            return KnownFolderFilePath(FOLDERID_Documents, path);
        case ConfigFolder::CurrentDirectory: {
            wchar_t directory[MAX_PATH];
            // The result counts the terminator only when the buffer is too small.
            const DWORD length = osCalls.getCurrentDirectory(MAX_PATH, directory);
            if (length == 0 || length >= MAX_PATH) return false;
            return ::PathCombineW(path, directory, hostsim::kConfigFileName) != nullptr;
        }
    }
    return false;
}

uint32_t SectionPresent(const wchar_t* file, uint32_t index) {
    wchar_t section[kSectionNameCapacity];
    SectionName(index, section);
    wchar_t lines[kSectionProbeCapacity];
    return osCalls.getPrivateProfileSection(section, lines, kSectionProbeCapacity, file) != 0
               ? 0
               : kNoSuchConfiguration;
}

uint32_t CheckConfigIndex(uint32_t index) {
    if (index == 0 || index == kNoConfiguration) return 0;
    for (ConfigFolder folder : kConfigSearchOrder) {
        wchar_t path[MAX_PATH];
        if (ConfigFilePath(folder, path) && SectionPresent(path, index) == 0) return 0;
    }
    return kNoSuchConfiguration;
}

void ReadConnectionSettings(const wchar_t* file, uint32_t index, ConnectionSettings& settings) {
    wchar_t section[kSectionNameCapacity];
    SectionName(index, section);
    wchar_t value[kValueCapacity];

    ReadValue(file, section, kKeyProtocol, value);
    if (::lstrcmpiW(value, kProtocolAuto) == 0) {
        settings.protocol = ConnectionProtocol::Pipe;
    } else if (::lstrcmpiW(value, kProtocolIPv4) == 0) {
        settings.protocol = ConnectionProtocol::IPv4;
        // Only a port gathered so far is replaced (or emptied) by the registry's.
        if (!IsEmpty(settings.port)) ReadRegistryPort(ConnectionProtocol::IPv4, settings.port);
    } else if (::lstrcmpiW(value, kProtocolIPv6) == 0) {
        settings.protocol = ConnectionProtocol::IPv6;
        if (!IsEmpty(settings.port)) ReadRegistryPort(ConnectionProtocol::IPv6, settings.port);
    } else if (::lstrcmpiW(value, kProtocolPipe) == 0) {
        settings.protocol = ConnectionProtocol::Pipe;
    }

    // "Port" comes after the registry refresh above, so a port of this file wins.
    ReadValue(file, section, kKeyAddress, value);
    if (!IsEmpty(value)) StoreSettingText(settings.address, value);
    ReadValue(file, section, kKeyPort, value);
    if (!IsEmpty(value)) StoreSettingText(settings.port, value);

    ReadValue(file, section, kKeyMaxReceiveSize, value);
    if (!IsEmpty(value)) {
        // The signed value's bits, compared unsigned: -1 raises the limit to the top.
        const uint32_t size = static_cast<uint32_t>(ParseDecimal(value));
        if (size > settings.maxReceiveSize) settings.maxReceiveSize = size;
    }
    ReadValue(file, section, kKeyDisableNagle, value);
    if (!IsEmpty(value)) settings.disableNagle = ParseDecimal(value) != 0;
}

ConnectionSettings ReadConfiguration(uint32_t index) {
    ConnectionSettings settings;
    if (index == kNoConfiguration) return settings;
    for (ConfigFolder folder : kConfigSearchOrder) {
        wchar_t path[MAX_PATH];
        if (ConfigFilePath(folder, path)) ReadConnectionSettings(path, index, settings);
    }
    return settings;
}

bool ReadRegistryPort(ConnectionProtocol family, wchar_t (&port)[kSettingTextCapacity]) {
    port[0] = L'\0';
    UniqueRegKey key;
    if (osCalls.regOpenKeyEx(HKEY_CURRENT_USER, hostsim::kRegistryKey, 0, KEY_READ, key.put()) !=
        ERROR_SUCCESS)
        return false;
    const wchar_t* name =
        family == ConnectionProtocol::IPv6 ? hostsim::kPortValueIPv6 : hostsim::kPortValueIPv4;
    DWORD bytes = kRegistryPortBytes;
    const LSTATUS status = osCalls.regQueryValueEx(key.get(), name, nullptr, nullptr,
                                                   reinterpret_cast<BYTE*>(port), &bytes);
    key.reset();
    if (status != ERROR_SUCCESS) {
        // A value too long for the room may still have been copied in part.
        port[0] = L'\0';
        return false;
    }
    // The registry guarantees no terminator. Data that ends without one is
    // terminated after its last character when that leaves a port of at most
    // nine characters; ten characters with no terminator are a port too long.
    const DWORD characters = bytes / sizeof(wchar_t);
    for (DWORD i = 0; i < characters; ++i) {
        if (port[i] == L'\0') return true;
    }
    if (characters * sizeof(wchar_t) >= kRegistryPortBytes) {
        port[0] = L'\0';
        return false;
    }
    port[characters] = L'\0';
    return true;
}

}  // namespace simlink
