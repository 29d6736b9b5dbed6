// What identifies the HostSim v4 simulator to its SimLink clients: its pipe,
// registry key, configuration files, main window and protocol constants.
//
// The client, the stand-in host and the tests take these from here and spell
// none of them out themselves. Portable: no Windows header is needed.
#pragma once

#include <cstdint>

namespace hostsim {

// Named pipes. The first %s is the server machine ("." for this one); the
// second, in the configurable form, the pipe's own name.
inline constexpr wchar_t kStandardPipeFormat[] = L"\\\\%s\\pipe\\HostSim v4\\SimLink";
inline constexpr wchar_t kNamedPipeFormat[] = L"\\\\%s\\pipe\\%s";
// The standard pipe's full name on this machine, as a server creates it.
inline constexpr wchar_t kStandardPipeLocalName[] = L"\\\\.\\pipe\\HostSim v4\\SimLink";

// Registry, under HKEY_CURRENT_USER: the TCP ports the server listens on, as text.
inline constexpr wchar_t kRegistryKey[] = L"SOFTWARE\\HostSim\\HostSim v4";
inline constexpr wchar_t kPortValueIPv4[] = L"SimLink_Port_IPv4";
inline constexpr wchar_t kPortValueIPv6[] = L"SimLink_Port_IPv6";

// Connection configuration files and their sections.
inline constexpr wchar_t kConfigFileName[] = L"SimLink.cfg";
inline constexpr wchar_t kConfigSection[] = L"SimLink";          // index 0
inline constexpr wchar_t kConfigSectionFormat[] = L"SimLink.%u";  // index n

// The simulator's main window, through which the in-process link is set up.
inline constexpr wchar_t kMainWindowClass[] = L"HOSTSIMMAIN";
inline constexpr uint32_t kLinkWindowMessage = 0x0111;       // WM_COMMAND
inline constexpr uint64_t kLinkWindowWParam = 0x0002002A;

// Wire protocol.
inline constexpr uint32_t kProtocolVersion = 26;
inline constexpr uint32_t kOpenFixedWords[6] = {0, 0x48535400, 4, 0, 0, 0};

}  // namespace hostsim
