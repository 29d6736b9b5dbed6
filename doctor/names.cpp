// Names of the client's enums, Windows errors, HRESULTs and registry types,
// for both reports. See names.h.
#include "names.h"

#include <simlink/results.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdio>

namespace doctor {

namespace {

using namespace simlink;

struct NamedCode {
    uint32_t code;
    const char* name;
};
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

template <size_t N>
const char* Lookup(const NamedCode (&table)[N], uint32_t code) {
    for (const NamedCode& e : table)
        if (e.code == code) return e.name;
    return nullptr;
}

}  // namespace

const char* FolderName(ConfigFolder folder) noexcept {
    switch (folder) {
        case ConfigFolder::PublicDocuments: return "public documents";
        case ConfigFolder::Documents: return "documents";
        case ConfigFolder::CurrentDirectory: return "current directory";
    }
    return "?";
}

const char* StepName(AttemptStep step) noexcept {
    switch (step) {
        case AttemptStep::FirstPipe: return "pipe";
        case AttemptStep::IPv6: return "IPv6";
        case AttemptStep::IPv4: return "IPv4";
        case AttemptStep::LastPipe: return "last pipe";
    }
    return "?";
}

const char* EffectName(KeyEffect effect) noexcept {
    switch (effect) {
        case KeyEffect::NoValue: return "none";
        case KeyEffect::ProtocolSet: return "protocol";
        case KeyEffect::ProtocolSetPortFromRegistry: return "protocol and registry port";
        case KeyEffect::ProtocolUnrecognised: return "unrecognised";
        case KeyEffect::AddressSet: return "address";
        case KeyEffect::PortSet: return "port";
        case KeyEffect::MaxReceiveSizeRaised: return "raised";
        case KeyEffect::MaxReceiveSizeKept: return "kept";
        case KeyEffect::DisableNagleSet: return "nagle";
    }
    return "?";
}

const char* OutcomeName(RegistryPortOutcome outcome) noexcept {
    switch (outcome) {
        case RegistryPortOutcome::Read: return "read";
        case RegistryPortOutcome::NoKey: return "no key";
        case RegistryPortOutcome::NoValue: return "no value";
        case RegistryPortOutcome::TooLong: return "too long";
        case RegistryPortOutcome::QueryFailed: return "query failed";
    }
    return "?";
}

const char* VerdictName(PortVerdict verdict) noexcept {
    switch (verdict) {
        case PortVerdict::Port: return "port";
        case PortVerdict::PortNotAString: return "port, not a string";
        case PortVerdict::NotAPort: return "not a port";
        case PortVerdict::TooLong: return "too long";
        case PortVerdict::NotPublished: return "not published";
        case PortVerdict::Unreadable: return "unreadable";
    }
    return "?";
}

const char* OpenResultName(OpenResult result) noexcept {
    switch (result) {
        case OpenResult::Opened: return "Opened";
        case OpenResult::Failed: return "Failed";
        case OpenResult::BadConfigIndex: return "BadConfigIndex";
    }
    return "?";
}

const char* StopName(SequenceStop stop) noexcept {
    switch (stop) {
        case SequenceStop::Connected: return "connected";
        case SequenceStop::NoClientObject: return "no client object";
        case SequenceStop::WinsockNotStarted: return "Windows Sockets not started";
        case SequenceStop::PipeNotLocal: return "pipe on another machine";
        case SequenceStop::NotIPv6Loopback: return "not the IPv6 loopback";
        case SequenceStop::NotIPv4Loopback: return "not the IPv4 loopback";
        case SequenceStop::EndOfList: return "end of the list";
    }
    return "?";
}

const char* ConnectStageName(ConnectStage stage) noexcept {
    switch (stage) {
        case ConnectStage::None: return "none";
        case ConnectStage::StartWinsock: return "starting Windows Sockets";
        case ConnectStage::CreateClient: return "creating the client";
        case ConnectStage::OpenPipe: return "opening the pipe";
        case ConnectStage::WaitPipe: return "waiting for a free pipe instance";
        case ConnectStage::ResolveAddress: return "resolving the address";
        case ConnectStage::CreateSocket: return "creating the socket";
        case ConnectStage::ConnectSocket: return "connecting";
        case ConnectStage::BindCompletion: return "binding the completion routine";
        case ConnectStage::StartConnection: return "setting up the receive state";
    }
    return "?";
}

const char* ProtocolName(ConnectionProtocol protocol) noexcept {
    switch (protocol) {
        case ConnectionProtocol::Pipe: return "Pipe";
        case ConnectionProtocol::IPv4: return "IPv4";
        case ConnectionProtocol::IPv6: return "IPv6";
    }
    return "?";
}

std::string RegistryTypeName(uint32_t type) {
    const char* name = Lookup(kRegistryTypes, type);
    return name != nullptr ? name : "registry type " + std::to_string(type);
}

std::string ErrorName(uint32_t code) {
    const char* name = Lookup(kErrorNames, code);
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
    const auto code = static_cast<uint32_t>(result);
    switch (code) {
        case 0: return "S_OK";
        case 0x80004005: return "E_FAIL";
        case 0x80070057: return "E_INVALIDARG";
        // The codes the client records when a connection fails.
        case kStatusLinkFailed: return "STATUS_LINK_FAILED";
        case kStatusPipeBroken: return "STATUS_PIPE_BROKEN";
        case kStatusRemoteDisconnect: return "STATUS_REMOTE_DISCONNECT";
        case kStatusConnectionReset: return "STATUS_CONNECTION_RESET";
        case kStatusCancelled: return "STATUS_CANCELLED";
        case kCodeAbort: return "E_ABORT";
        case kCodeOutOfMemory: return "E_OUTOFMEMORY";
        default: break;
    }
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
