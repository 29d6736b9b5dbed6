// Names of the doctor's verdicts, Windows errors, HRESULTs and registry
// types, for both reports; the client's enums are named by the client. See
// names.h.
#include "names.h"

#include "enum_names.h"

#include <simlink/results.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdio>

namespace doctor {

namespace {

using namespace simlink;

using NamedCode = ValueName<uint32_t>;
#define SIMLINK_DOCTOR_NAMED(code) {static_cast<uint32_t>(code), #code}
// The errors an open meets in practice; others are shown by number and text.
const NamedCode kErrorNames[] = {
    SIMLINK_DOCTOR_NAMED(ERROR_FILE_NOT_FOUND),    SIMLINK_DOCTOR_NAMED(ERROR_PATH_NOT_FOUND),
    SIMLINK_DOCTOR_NAMED(ERROR_ACCESS_DENIED),     SIMLINK_DOCTOR_NAMED(ERROR_NOT_ENOUGH_MEMORY),
    SIMLINK_DOCTOR_NAMED(ERROR_BAD_NETPATH),       SIMLINK_DOCTOR_NAMED(ERROR_BAD_NET_NAME),
    SIMLINK_DOCTOR_NAMED(ERROR_INVALID_PARAMETER), SIMLINK_DOCTOR_NAMED(ERROR_SEM_TIMEOUT),
    SIMLINK_DOCTOR_NAMED(ERROR_BAD_PATHNAME),      SIMLINK_DOCTOR_NAMED(ERROR_PIPE_BUSY),
    SIMLINK_DOCTOR_NAMED(ERROR_MORE_DATA),         SIMLINK_DOCTOR_NAMED(ERROR_NETWORK_UNREACHABLE),
    SIMLINK_DOCTOR_NAMED(ERROR_HOST_UNREACHABLE),  SIMLINK_DOCTOR_NAMED(WSAEACCES),
    SIMLINK_DOCTOR_NAMED(WSAEMFILE),               SIMLINK_DOCTOR_NAMED(WSAEAFNOSUPPORT),
    SIMLINK_DOCTOR_NAMED(WSAEADDRNOTAVAIL),        SIMLINK_DOCTOR_NAMED(WSAENETDOWN),
    SIMLINK_DOCTOR_NAMED(WSAENETUNREACH),          SIMLINK_DOCTOR_NAMED(WSAETIMEDOUT),
    SIMLINK_DOCTOR_NAMED(WSAECONNREFUSED),         SIMLINK_DOCTOR_NAMED(WSAEHOSTUNREACH),
    SIMLINK_DOCTOR_NAMED(WSASYSNOTREADY),          SIMLINK_DOCTOR_NAMED(WSAVERNOTSUPPORTED),
    SIMLINK_DOCTOR_NAMED(WSATYPE_NOT_FOUND),       SIMLINK_DOCTOR_NAMED(WSAHOST_NOT_FOUND),
    SIMLINK_DOCTOR_NAMED(WSATRY_AGAIN),            SIMLINK_DOCTOR_NAMED(WSANO_RECOVERY),
    SIMLINK_DOCTOR_NAMED(WSANO_DATA),              SIMLINK_DOCTOR_NAMED(ERROR_INSUFFICIENT_BUFFER),
};
const NamedCode kRegistryTypes[] = {
    SIMLINK_DOCTOR_NAMED(REG_NONE),      SIMLINK_DOCTOR_NAMED(REG_SZ),
    SIMLINK_DOCTOR_NAMED(REG_EXPAND_SZ), SIMLINK_DOCTOR_NAMED(REG_BINARY),
    SIMLINK_DOCTOR_NAMED(REG_DWORD),     SIMLINK_DOCTOR_NAMED(REG_DWORD_BIG_ENDIAN),
    SIMLINK_DOCTOR_NAMED(REG_LINK),      SIMLINK_DOCTOR_NAMED(REG_MULTI_SZ),
    SIMLINK_DOCTOR_NAMED(REG_QWORD),
};
#undef SIMLINK_DOCTOR_NAMED

constexpr ValueName<PortVerdict> kVerdicts[] = {
    {PortVerdict::Port, "port"},
    {PortVerdict::PortNotAString, "port, not a string"},
    {PortVerdict::NotAPort, "not a port"},
    {PortVerdict::TooLong, "too long"},
    {PortVerdict::NotPublished, "not published"},
    {PortVerdict::Unreadable, "unreadable"},
};

}  // namespace

const char* VerdictName(PortVerdict verdict) noexcept { return NameIn(kVerdicts, verdict); }

std::string RegistryTypeName(uint32_t type) {
    const char* name = NameIn(kRegistryTypes, type, nullptr);
    return name != nullptr ? name : "registry type " + std::to_string(type);
}

std::string ErrorName(uint32_t code) {
    const char* name = NameIn(kErrorNames, code, nullptr);
    return name != nullptr ? name : "";
}

std::string SystemText(uint32_t code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text != nullptr ? text : L"", length);
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' '))
        message.pop_back();
    return Utf8(message);
}

std::string HresultName(int32_t result) {
    if (const char* name = ResultName(result)) return name;
    const auto code = static_cast<uint32_t>(result);
    // A failure the channel recorded is a Win32 error wrapped as an HRESULT.
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        const std::string name = ErrorName(code & 0xFFFFu);
        return "HRESULT_FROM_WIN32(" + (name.empty() ? std::to_string(code & 0xFFFFu) : name) + ")";
    }
    return Hex8(code);
}

std::string HresultText(int32_t result) {
    const std::string hex = Hex8(static_cast<uint32_t>(result));
    const std::string name = HresultName(result);
    return name == hex ? hex : name + " " + hex;
}

std::string Hex8(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(value));
    return buffer;
}

std::string IndexText(uint32_t index) {
    return index == kNoConfiguration ? std::string("none (0xFFFFFFFF)") : std::to_string(index);
}

std::string Decimals(double value, int places) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
    return buffer;
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

std::string Quoted(const std::wstring& text) { return "\"" + Utf8(text) + "\""; }

}  // namespace doctor
