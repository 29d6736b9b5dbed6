// ClientOpen and the open sequence. The decision list runs as a small state
// machine over the four steps (first pipe, IPv6, IPv4, last pipe); the
// fallbacks rewrite the settings' address and port as they go, and a step
// moves on only from the loopback or local address it was given. An
// observer in the settings hears of every attempt; for a null one each
// report site is one compare.
#include "open.h"

#include "config.h"
#include "dispatch.h"
#include "host_identity.h"
#include "inprocess_link.h"
#include "os_calls.h"
#include "requests.h"
#include <simlink/simlink.h>
#include "wire.h"

#include <cstring>

namespace simlink {

namespace {

constexpr wchar_t kIPv6Loopback[] = L"::1";
constexpr wchar_t kIPv4Loopback[] = L"127.0.0.1";
constexpr wchar_t kLocalMachine[] = L".";

constexpr int32_t kFamilyNone = 0;
constexpr int32_t kFamilyIPv4 = static_cast<int32_t>(ConnectionProtocol::IPv4);
constexpr int32_t kFamilyIPv6 = static_cast<int32_t>(ConnectionProtocol::IPv6);

bool SameText(const wchar_t* a, const wchar_t* b) { return ::lstrcmpiW(a, b) == 0; }

// An attempt's report as it begins: what its Connect is (or would be) given.
ConnectAttempt AttemptReport(AttemptStep step, ChannelTransport transport, int32_t family,
                             const ConnectionSettings& settings) {
    return ConnectAttempt{step, transport, family, settings.address, settings.port,
                          settings.maxReceiveSize, settings.disableNagle, false, false, {}};
}

// Creates the attempt's client and connects it (TCP only with a port). The
// connected client comes back; a failed attempt's client is shut down here.
// *created is false when no client object could be had.
SimLinkClient* Attempt(AttemptStep step, ChannelTransport transport, int32_t family,
                       const ConnectionSettings& settings, bool* created) {
    OpenObserver* const observer = settings.observer;
    ConnectAttempt report = AttemptReport(step, transport, family, settings);
    if (observer) observer->AttemptBegun(report);

    SimLinkClient* client = SimLinkClient::Create(transport);
    *created = client != nullptr;
    if (client == nullptr) {
        if (observer) {
            report.failure = {ConnectStage::CreateClient, ERROR_NOT_ENOUGH_MEMORY};
            observer->AttemptEnded(report);
        }
        return nullptr;
    }

    const bool tryConnect = transport == ChannelTransport::Pipe || settings.port[0] != L'\0';
    const bool connected =
        tryConnect && client->Connect(family, settings.address, settings.port,
                                      settings.maxReceiveSize, settings.disableNagle,
                                      observer ? &report.failure : nullptr);
    if (observer) {
        report.connectTried = tryConnect;
        report.connected = connected;
        observer->AttemptEnded(report);
    }
    if (connected) return client;
    ShutdownClient(client);
    return nullptr;
}

// Starts Windows Sockets for a TCP step; when they would not start, the step
// ends before its attempt, and an observer hears of it as an attempt that failed.
bool StartWinsockFor(AttemptStep step, int32_t family, const ConnectionSettings& settings) {
    OpenObserver* const observer = settings.observer;
    uint32_t error = 0;
    if (StartWinsock(observer ? &error : nullptr)) return true;
    if (observer) {
        ConnectAttempt report = AttemptReport(step, ChannelTransport::Tcp, family, settings);
        report.failure = {ConnectStage::StartWinsock, error};
        observer->AttemptBegun(report);
        observer->AttemptEnded(report);
    }
    return false;
}

// A TCP step whose client could not be created has no client to shut down,
// so no close procedure cleans up the Windows Sockets it started: done here
// when no client is left, as the close procedure would.
void CleanUpWinsockWithoutClients() {
    if (clientCount.load() != 0 || !winsockStarted) return;
    osCalls.wsaCleanup();
    winsockStarted = false;
}

// The decision list's end at `step`: an observer hears why; `client` is passed on.
SimLinkClient* Stopped(const ConnectionSettings& settings, AttemptStep step, SequenceStop reason,
                       SimLinkClient* client) {
    if (settings.observer) settings.observer->SequenceStopped(step, reason);
    return client;
}

// An attempt that connected, or had no client object, ends the sequence.
bool Ended(SimLinkClient* client, bool created) { return client != nullptr || !created; }

SequenceStop EndReason(SimLinkClient* client) {
    return client != nullptr ? SequenceStop::Connected : SequenceStop::NoClientObject;
}

// Runs the attempts; the connected client, or null.
SimLinkClient* ConnectByDecisionList(ConnectionSettings& settings) {
    bool created = false;
    for (AttemptStep step = FirstAttemptStep(settings.protocol);;) {
        const AttemptKind kind = KindOfStep(step);
        const bool tcp = kind.transport == ChannelTransport::Tcp;
        if (tcp && !StartWinsockFor(step, kind.family, settings))
            return Stopped(settings, step, SequenceStop::WinsockNotStarted, nullptr);
        SimLinkClient* client = Attempt(step, kind.transport, kind.family, settings, &created);
        if (tcp && !created) CleanUpWinsockWithoutClients();
        if (Ended(client, created)) return Stopped(settings, step, EndReason(client), client);
        const StepAfterFailure after = StepAfterFailedAttempt(step, settings);
        if (!after.next) return Stopped(settings, step, after.stop, nullptr);
        step = *after.next;
    }
}

OpenResult Finish(OpenObserver* observer, OpenResult result) {
    if (observer) observer->Finished(result);
    return result;
}

// Shuts down a client that connected but whose OpenRequest could not go out.
HRESULT Abandon(SimLinkClient** handle, HRESULT result) {
    ShutdownClient(*handle);
    *handle = nullptr;
    return result;
}

}  // namespace

AttemptStep FirstAttemptStep(ConnectionProtocol protocol) {
    switch (protocol) {
    case ConnectionProtocol::IPv6: return AttemptStep::IPv6;
    case ConnectionProtocol::IPv4: return AttemptStep::IPv4;
    case ConnectionProtocol::Pipe: break;
    }
    return AttemptStep::FirstPipe;
}

AttemptKind KindOfStep(AttemptStep step) {
    switch (step) {
    case AttemptStep::IPv6: return {ChannelTransport::Tcp, kFamilyIPv6};
    case AttemptStep::IPv4: return {ChannelTransport::Tcp, kFamilyIPv4};
    case AttemptStep::FirstPipe:
    case AttemptStep::LastPipe: break;
    }
    return {ChannelTransport::Pipe, kFamilyNone};
}

StepAfterFailure StepAfterFailedAttempt(AttemptStep step, ConnectionSettings& settings) {
    switch (step) {
    case AttemptStep::FirstPipe:
        if (settings.address[0] != L'\0' && !SameText(settings.address, kLocalMachine))
            return {std::nullopt, SequenceStop::PipeNotLocal};
        StoreSettingText(settings.address, kIPv6Loopback);
        ReadRegistryPort(ConnectionProtocol::IPv6, settings.port, settings.observer);
        return {AttemptStep::IPv6, SequenceStop::Connected};
    case AttemptStep::IPv6:
        if (!SameText(settings.address, kIPv6Loopback)) return {std::nullopt, SequenceStop::NotIPv6Loopback};
        StoreSettingText(settings.address, kIPv4Loopback);
        ReadRegistryPort(ConnectionProtocol::IPv4, settings.port, settings.observer);
        return {AttemptStep::IPv4, SequenceStop::Connected};
    case AttemptStep::IPv4:
        if (!SameText(settings.address, kIPv4Loopback)) return {std::nullopt, SequenceStop::NotIPv4Loopback};
        // The standard pipe on this machine.
        StoreSettingText(settings.address, kLocalMachine);
        settings.port[0] = L'\0';
        return {AttemptStep::LastPipe, SequenceStop::Connected};
    case AttemptStep::LastPipe: break;
    }
    return {std::nullopt, SequenceStop::EndOfList};
}

OpenResult OpenConnection(SimLinkClient** handle, uint32_t configurationIndex,
                          OpenObserver* observer) {
    *handle = nullptr;
    // Nothing is created and no settings are read for an index that names nothing.
    if (CheckConfigIndex(configurationIndex, observer) != 0)
        return Finish(observer, OpenResult::BadConfigIndex);

    ConnectionSettings settings = ReadConfiguration(configurationIndex, observer);
    if (observer) observer->SettingsGathered(settings);
    SimLinkClient* client = ConnectByDecisionList(settings);
    if (client == nullptr) return Finish(observer, OpenResult::Failed);

    *handle = client;
    // Whatever the search finds, the client is open.
    FindSimulatorWindow(*client, &ClientDispatch);
    return Finish(observer, OpenResult::Opened);
}

HRESULT ClientOpen(SimLinkClient** handle, const char* applicationName, HWND window,
                   uint32_t messageId, HANDLE event, uint32_t configurationIndex) {
    return ObservedClientOpen(handle, applicationName, window, messageId, event,
                              configurationIndex, nullptr);
}

HRESULT ObservedClientOpen(SimLinkClient** handle, const char* applicationName, HWND window,
                           uint32_t messageId, HANDLE event, uint32_t configurationIndex,
                           OpenObserver* observer) {
    if (handle == nullptr) return E_INVALIDARG;
    *handle = nullptr;
    if (applicationName == nullptr) return E_INVALIDARG;

    switch (OpenConnection(handle, configurationIndex, observer)) {
        case OpenResult::Opened: break;
        case OpenResult::BadConfigIndex: return E_INVALIDARG;
        case OpenResult::Failed: return E_FAIL;
    }
    SimLinkClient* client = *handle;
    StoreNotifyTargets(client, nullptr, window, messageId, event);

    // Always built in the area and sent through the Channel: the in-process
    // link can only attach once the reply to this request has arrived.
    const BegunRequest begun = BeginRequest(client, sizeof(OpenRequest), RequestType::Open);
    if (begun.buffer == nullptr) return Abandon(handle, begun.result);

    auto* request = reinterpret_cast<OpenRequest*>(begun.buffer);
    if (CopyFixedString(request->applicationName, applicationName) == kTextTooLong)
        return Abandon(handle, static_cast<HRESULT>(kTextTooLong));
    std::memcpy(request->fixedWords, hostsim::kOpenFixedWords, sizeof(request->fixedWords));

    if (FlushRequests(client) != 0) return Abandon(handle, E_FAIL);
    // The reply arrives later, through the receive queue.
    return S_OK;
}

}  // namespace simlink
