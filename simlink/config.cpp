// Reading "SimLink.cfg" files through the profile functions, and the
// registry ports. Everything degrades quietly: a folder, file, section, key
// or value that cannot be had is skipped. Every folder string the shell hands
// out is released on every path (UniqueCoTaskString). An observer is told
// what each step found; the extra probes it needs (does the file exist, has
// it the section, the value's registry type) are made only for an observer.
#include "config.h"

#include "host_identity.h"
#include "open_observer.h"
#include "os_calls.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstring>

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

// path null: the folder was skipped.
void ReportFile(OpenObserver& observer, ConfigPhase phase, ConfigFolder folder,
                const wchar_t* path, uint32_t index, bool sectionPresent) {
    wchar_t section[kSectionNameCapacity];
    SectionName(index, section);
    const bool exists = path != nullptr &&
                        osCalls.getFileAttributes(path) != INVALID_FILE_ATTRIBUTES;
    observer.ConfigFileProbed(ConfigFileReport{phase, folder, path, section, exists,
                                               sectionPresent});
}

void ReportKey(const wchar_t* file, const wchar_t* section, const wchar_t* key,
               const wchar_t* value, KeyEffect effect, const ConnectionSettings& settings) {
    if (settings.observer == nullptr) return;
    if (IsEmpty(value)) effect = KeyEffect::NoValue;
    settings.observer->KeyRead(KeyReport{file, section, key, value, effect, settings});
}

RegistryPortOutcome QueryOutcome(LSTATUS status) {
    switch (status) {
        case ERROR_FILE_NOT_FOUND: return RegistryPortOutcome::NoValue;
        case ERROR_MORE_DATA: return RegistryPortOutcome::TooLong;
        default: return RegistryPortOutcome::QueryFailed;
    }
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

uint32_t CheckConfigIndex(uint32_t index, OpenObserver* observer) {
    uint32_t result = kNoSuchConfiguration;
    if (index == 0 || index == kNoConfiguration) {
        result = 0;
    } else {
        for (ConfigFolder folder : kConfigSearchOrder) {
            wchar_t path[MAX_PATH];
            const bool available = ConfigFilePath(folder, path);
            const bool present = available && SectionPresent(path, index) == 0;
            if (observer)
                ReportFile(*observer, ConfigPhase::IndexCheck, folder, available ? path : nullptr,
                           index, present);
            if (present) {
                result = 0;
                break;
            }
        }
    }
    if (observer) {
        wchar_t section[kSectionNameCapacity];
        SectionName(index, section);
        observer->IndexChecked(index, section, result);
    }
    return result;
}

void ReadConnectionSettings(const wchar_t* file, uint32_t index, ConnectionSettings& settings) {
    wchar_t section[kSectionNameCapacity];
    SectionName(index, section);
    wchar_t value[kValueCapacity];

    ReadValue(file, section, kKeyProtocol, value);
    KeyEffect effect = KeyEffect::ProtocolSet;
    if (::lstrcmpiW(value, kProtocolAuto) == 0) {
        settings.protocol = ConnectionProtocol::Pipe;
    } else if (::lstrcmpiW(value, kProtocolIPv4) == 0) {
        settings.protocol = ConnectionProtocol::IPv4;
        // Only a port gathered so far is replaced (or emptied) by the registry's.
        if (!IsEmpty(settings.port)) {
            ReadRegistryPort(ConnectionProtocol::IPv4, settings.port, settings.observer);
            effect = KeyEffect::ProtocolSetPortFromRegistry;
        }
    } else if (::lstrcmpiW(value, kProtocolIPv6) == 0) {
        settings.protocol = ConnectionProtocol::IPv6;
        if (!IsEmpty(settings.port)) {
            ReadRegistryPort(ConnectionProtocol::IPv6, settings.port, settings.observer);
            effect = KeyEffect::ProtocolSetPortFromRegistry;
        }
    } else if (::lstrcmpiW(value, kProtocolPipe) == 0) {
        settings.protocol = ConnectionProtocol::Pipe;
    } else {
        effect = KeyEffect::ProtocolUnrecognised;
    }
    ReportKey(file, section, kKeyProtocol, value, effect, settings);

    // "Port" comes after the registry refresh above, so a port of this file wins.
    ReadValue(file, section, kKeyAddress, value);
    if (!IsEmpty(value)) StoreSettingText(settings.address, value);
    ReportKey(file, section, kKeyAddress, value, KeyEffect::AddressSet, settings);
    ReadValue(file, section, kKeyPort, value);
    if (!IsEmpty(value)) StoreSettingText(settings.port, value);
    ReportKey(file, section, kKeyPort, value, KeyEffect::PortSet, settings);

    ReadValue(file, section, kKeyMaxReceiveSize, value);
    effect = KeyEffect::MaxReceiveSizeKept;
    if (!IsEmpty(value)) {
        // The signed value's bits, compared unsigned: -1 raises the limit to the top.
        const uint32_t size = static_cast<uint32_t>(ParseDecimal(value));
        if (size > settings.maxReceiveSize) {
            settings.maxReceiveSize = size;
            effect = KeyEffect::MaxReceiveSizeRaised;
        }
    }
    ReportKey(file, section, kKeyMaxReceiveSize, value, effect, settings);
    ReadValue(file, section, kKeyDisableNagle, value);
    if (!IsEmpty(value)) settings.disableNagle = ParseDecimal(value) != 0;
    ReportKey(file, section, kKeyDisableNagle, value, KeyEffect::DisableNagleSet, settings);
}

ConnectionSettings ReadConfiguration(uint32_t index, OpenObserver* observer) {
    ConnectionSettings settings;
    settings.observer = observer;
    if (index == kNoConfiguration) return settings;
    for (ConfigFolder folder : kConfigSearchOrder) {
        wchar_t path[MAX_PATH];
        const bool available = ConfigFilePath(folder, path);
        if (observer)
            ReportFile(*observer, ConfigPhase::Settings, folder, available ? path : nullptr, index,
                       available && SectionPresent(path, index) == 0);
        if (available) ReadConnectionSettings(path, index, settings);
    }
    return settings;
}

bool ReadRegistryPort(ConnectionProtocol family, wchar_t (&port)[kSettingTextCapacity],
                      OpenObserver* observer) {
    port[0] = L'\0';
    const wchar_t* name =
        family == ConnectionProtocol::IPv6 ? hostsim::kPortValueIPv6 : hostsim::kPortValueIPv4;
    auto tell = [&](RegistryPortOutcome outcome, LSTATUS status, DWORD type, const void* data,
                    DWORD bytes) {
        observer->RegistryPortRead(RegistryPortReport{family, name, outcome,
                                                      static_cast<uint32_t>(status), type,
                                                      static_cast<const uint8_t*>(data), bytes, port});
    };

    UniqueRegKey key;
    const LSTATUS opened =
        osCalls.regOpenKeyEx(HKEY_CURRENT_USER, hostsim::kRegistryKey, 0, KEY_READ, key.put());
    if (opened != ERROR_SUCCESS) {
        if (observer) tell(RegistryPortOutcome::NoKey, opened, REG_NONE, nullptr, 0);
        return false;
    }
    DWORD bytes = kRegistryPortBytes;
    DWORD type = REG_NONE;  // asked for only for an observer
    const LSTATUS status =
        osCalls.regQueryValueEx(key.get(), name, nullptr, observer ? &type : nullptr,
                                reinterpret_cast<BYTE*>(port), &bytes);
    key.reset();
    if (status != ERROR_SUCCESS) {
        // A value too long for the room may still have been copied in part.
        port[0] = L'\0';
        if (observer) tell(QueryOutcome(status), status, type, nullptr, bytes);
        return false;
    }
    // The registry guarantees no terminator. Data that ends without one is
    // terminated after its last character when that leaves a port of at most
    // nine characters; ten characters with no terminator are a port too long.
    const DWORD characters = bytes / sizeof(wchar_t);
    for (DWORD i = 0; i < characters; ++i) {
        if (port[i] == L'\0') {
            if (observer) tell(RegistryPortOutcome::Read, status, type, port, bytes);
            return true;
        }
    }
    if (characters * sizeof(wchar_t) >= kRegistryPortBytes) {
        // An observer is shown the bytes as found, and the empty port the client goes on with.
        wchar_t found[kRegistryPortBytes / sizeof(wchar_t)];
        if (observer) std::memcpy(found, port, sizeof found);
        port[0] = L'\0';
        if (observer) tell(RegistryPortOutcome::TooLong, status, type, found, bytes);
        return false;
    }
    port[characters] = L'\0';
    if (observer) tell(RegistryPortOutcome::Read, status, type, port, bytes);
    return true;
}

}  // namespace simlink
