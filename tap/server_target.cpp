#include "server_target.h"

#include "config.h"
#include "open.h"

#include <ws2tcpip.h>

#include <cwctype>

namespace tap {
namespace {

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

const char* StageName(simlink::ConnectStage stage) {
    switch (stage) {
    case simlink::ConnectStage::None: return "no connect was tried";
    case simlink::ConnectStage::StartWinsock: return "Windows Sockets did not start";
    case simlink::ConnectStage::CreateClient: return "no memory";
    case simlink::ConnectStage::OpenPipe: return "the pipe could not be opened";
    case simlink::ConnectStage::WaitPipe: return "every instance of the pipe stayed busy";
    case simlink::ConnectStage::ResolveAddress: return "the address did not resolve";
    case simlink::ConnectStage::CreateSocket: return "no socket could be made";
    case simlink::ConnectStage::ConnectSocket: return "the connection was refused";
    case simlink::ConnectStage::BindCompletion: return "the handle could not be bound";
    case simlink::ConnectStage::StartConnection: return "no memory";
    }
    return "it failed";
}

std::string Describe(bool pipe, const std::wstring& address, const std::wstring& port) {
    if (pipe) {
        wchar_t name[simlink::kPipeNameChars];
        simlink::FormatPipeName(name, address.empty() ? L"." : address.c_str(), port.empty() ? nullptr : port.c_str());
        return "pipe " + Narrow(name);
    }
    return "tcp " + Narrow(address) + " port " + Narrow(port);
}

// One attempt, as the client's Connect makes it; `how` says what and how it went.
bool Attempt(bool pipe, int32_t family, const std::wstring& address, const std::wstring& port, bool remote,
             TapStream& stream, LPOVERLAPPED_COMPLETION_ROUTINE routine, std::string* how) {
    *how = Describe(pipe, address, port);
    if (!remote && !IsLocalAddress(address, pipe)) {
        *how += ": not this machine (--remote allows it)";
        return false;
    }
    simlink::ConnectFailure failure;
    const simlink::StreamTarget target{family, address.c_str(), port.c_str()};
    simlink::ChannelStream& opened =
        pipe ? static_cast<simlink::ChannelStream&>(stream.MakePipe()) : stream.MakeSocket();
    if (opened.Open(target, routine, &failure)) {
        if (!pipe) opened.DisableNagle();  // the tap adds no coalescing of its own
        return true;
    }
    *how += std::string(": ") + StageName(failure.stage) + " (error " + std::to_string(failure.error) + ")";
    return false;
}

}  // namespace

bool IsLocalAddress(const std::wstring& address, bool pipe) {
    if (pipe) return address.empty() || address == L".";
    std::wstring lower;
    for (wchar_t c : address) lower += static_cast<wchar_t>(std::towlower(c));
    if (lower == L"localhost" || lower == L"::1") return true;
    IN_ADDR v4{};
    if (::InetPtonW(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    IN6_ADDR v6{};
    return ::InetPtonW(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool OpenServer(const ServerTarget& target, TapStream& stream, LPOVERLAPPED_COMPLETION_ROUTINE routine,
                std::string* how) {
    using Kind = ServerTarget::Kind;
    if (target.kind == Kind::Pipe)
        return Attempt(true, 0, target.address, target.port, target.remote, stream, routine, how);
    if (target.kind == Kind::Tcp) {
        // The family the address names; a host name is tried as IPv4 first.
        IN6_ADDR v6{};
        const int32_t family = ::InetPtonW(AF_INET6, target.address.c_str(), &v6) == 1 ? AF_INET6 : AF_INET;
        return Attempt(false, family, target.address, target.port, target.remote, stream, routine, how);
    }

    // The client's own way: its settings, then its decision list.
    simlink::ConnectionSettings settings = simlink::ReadConfiguration(target.configIndex);
    std::string tried;
    for (simlink::AttemptStep step = simlink::FirstAttemptStep(settings.protocol);;) {
        const simlink::AttemptKind kind = simlink::KindOfStep(step);
        const bool pipe = kind.transport == simlink::ChannelTransport::Pipe;
        // A TCP step without a port tries no connect, as the client's.
        if (pipe || settings.port[0] != L'\0') {
            if (Attempt(pipe, kind.family, settings.address, settings.port, target.remote, stream, routine, how))
                return true;
            tried += (tried.empty() ? "" : "; ") + *how;
        }
        const simlink::StepAfterFailure after = simlink::StepAfterFailedAttempt(step, settings);
        if (!after.next) break;
        step = *after.next;
    }
    *how = tried.empty() ? std::string("no address to try (no port published or configured)") : tried;
    return false;
}

}  // namespace tap
