// The run around ClientOpen: the doctor's own look at the registry ports,
// the observed open, the wait for the open reply, the close, and the name
// lookups that say where each TCP attempt went. See diagnose.h.
#include "diagnose.h"

#include "advice.h"
#include "open_recorder.h"
#include "win_handles.h"

#include <simlink/messages.h>
#include <simlink/simlink.h>

#include <ws2tcpip.h>

#include <iterator>

namespace doctor {

namespace {

using namespace simlink;
using Clock = std::chrono::steady_clock;

constexpr char kApplicationName[] = "SimLink connection doctor";

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The dispatch callback: the first open reply, and what came before it.
void NoteMessage(const void* message, uint32_t size, void* context) {
    auto& reply = *static_cast<OpenReplyFinding*>(context);
    if (reply.received) return;  // what follows the reply (events) is not the doctor's business
    uint32_t kind = 0;
    if (!ReadMessageKind(message, size, &kind) || kind != static_cast<uint32_t>(MessageKind::OpenReply)) {
        ++reply.earlierMessages;
        return;
    }
    reply.received = true;
    reply.size = size;
    uint32_t linkId = 0;
    if (ReadOpenReplyLinkId(message, size, &linkId)) reply.linkId = linkId;
}

// Dispatches the new client until its open reply came, its connection
// failed, or the wait ran out; `event` is the client's notification event.
OpenReplyFinding AwaitOpenReply(SimLinkClient* client, HANDLE event) {
    OpenReplyFinding reply;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + kOpenReplyWait;
    for (;;) {
        const HRESULT dispatched = ClientDispatch(client, &NoteMessage, &reply);
        if (reply.received) break;
        if (dispatched != S_OK) {
            reply.connectionFailure = dispatched;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // Without an event (none could be made) the queue is looked at every 10 ms.
        ::WaitForSingleObject(event != nullptr ? event : ::GetCurrentProcess(),
                              event != nullptr ? static_cast<DWORD>(left.count()) : 10);
    }
    reply.milliseconds = MillisecondsSince(start);
    return reply;
}

struct AddrInfoTraits {
    using Type = ADDRINFOW*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type list) noexcept { ::FreeAddrInfoW(list); }
};
using UniqueAddrInfo = UniqueResource<AddrInfoTraits>;

// The first answer of the name lookup the client's TCP connect makes (same
// family and hints), as "address port number"; empty when it fails.
std::wstring LookUp(int32_t family, const std::wstring& address, const std::wstring& port) {
    ADDRINFOW hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    UniqueAddrInfo list;
    if (::GetAddrInfoW(address.c_str(), port.c_str(), &hints, list.put()) != 0 || !list) return {};
    wchar_t host[NI_MAXHOST];
    wchar_t service[NI_MAXSERV];
    if (::GetNameInfoW(list.get()->ai_addr, static_cast<socklen_t>(list.get()->ai_addrlen), host,
                       NI_MAXHOST, service, NI_MAXSERV, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    return std::wstring(host) + L" port " + service;
}

// Done after the open and close, with a Windows Sockets start of the
// doctor's own, so that the client's start and clean-up stay as they are.
void LookUpTcpAttempts(Report& report) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    for (AttemptFinding& a : report.attempts)
        if (a.transport == ChannelTransport::Tcp && a.tried) a.resolved = LookUp(a.family, a.address, a.port);
    ::WSACleanup();
}

}  // namespace

int ExitCodeOf(const Report& report) noexcept {
    if (!report.connected()) return kExitNotConnected;
    return report.answered() ? kExitAnswered : kExitNoOpenReply;
}

Report Diagnose(uint32_t index) {
    Report report;
    report.index = index;
    if (index != kNoConfiguration) {
        wchar_t section[kSectionNameCapacity];
        SectionName(index, section);
        report.section = section;
    }
    report.folders.resize(std::size(kConfigSearchOrder));
    for (ConfigFolder folder : kConfigSearchOrder) report.folders[static_cast<size_t>(folder)].folder = folder;

    OpenRecorder recorder(report);
    // The two published ports as they stand, through the client's own reading,
    // whether or not the open comes to need them.
    for (ConnectionProtocol family : {ConnectionProtocol::IPv6, ConnectionProtocol::IPv4}) {
        wchar_t port[kSettingTextCapacity];
        ReadRegistryPort(family, port, &recorder);
    }

    recorder.StartOpen();
    // The client signals it for each message queued; it outlives the client.
    const UniqueHandle event(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    SimLinkClient* client = nullptr;
    const Clock::time_point start = Clock::now();
    report.result = ObservedClientOpen(&client, kApplicationName, nullptr, 0, event.get(), index, &recorder);
    report.openMilliseconds = MillisecondsSince(start);
    if (client != nullptr) {
        report.openReply = AwaitOpenReply(client, event.get());
        report.closeResult = ClientClose(client);
    }

    // The index that reads no file: the open looked at no folder, so show
    // where the files would be.
    if (index == kNoConfiguration) {
        for (FolderFinding& f : report.folders) {
            wchar_t path[MAX_PATH];
            if (!ConfigFilePath(f.folder, path)) continue;
            f.path = path;
            f.exists = ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
        }
    }
    Conclude(report);
    return report;
}

void Conclude(Report& report) {
    // Connected, but the connection failed before the opening request could
    // go out: ClientOpen closed the client itself and gave the failure.
    if (report.connected() && !report.openReply) {
        OpenReplyFinding notSent;
        notSent.requestSent = false;
        notSent.connectionFailure = report.result;
        report.openReply = notSent;
    }
    LookUpTcpAttempts(report);
    Judge(report);
    Advise(report);
}

}  // namespace doctor
