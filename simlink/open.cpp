// ClientOpen and the open sequence. The decision list runs as a small state
// machine over the four steps (first pipe, IPv6, IPv4, last pipe); the
// fallbacks rewrite the settings' address and port as they go, and a step
// moves on only from the loopback or local address it was given.
#include "open.h"

#include "config.h"
#include "dispatch.h"
#include "host_identity.h"
#include "inprocess_link.h"
#include "os_calls.h"
#include "requests.h"
#include "simlink.h"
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

ConnectObserver connectObserver = nullptr;
void* connectObserverContext = nullptr;

bool SameText(const wchar_t* a, const wchar_t* b) { return ::lstrcmpiW(a, b) == 0; }

enum class Step { FirstPipe, IPv6, IPv4, LastPipe };

// Creates the attempt's client and connects it (TCP only with a port). The
// connected client comes back; a failed attempt's client is shut down here.
// *created is false when no client object could be had.
SimLinkClient* Attempt(ChannelTransport transport, int32_t family,
                       const ConnectionSettings& settings, bool* created) {
    SimLinkClient* client = SimLinkClient::Create(transport);
    *created = client != nullptr;
    if (client == nullptr) return nullptr;

    const bool tryConnect = transport == ChannelTransport::Pipe || settings.port[0] != L'\0';
    const bool connected =
        tryConnect && client->Connect(family, settings.address, settings.port,
                                      settings.maxReceiveSize, settings.disableNagle);
    if (connectObserver != nullptr) {
        connectObserver(ConnectAttempt{transport, family, settings.address, settings.port,
                                       settings.maxReceiveSize, settings.disableNagle, tryConnect,
                                       connected},
                        connectObserverContext);
    }
    if (connected) return client;
    ShutdownClient(client);
    return nullptr;
}

// A TCP step whose client could not be created has no client to shut down,
// so no close procedure cleans up the Windows Sockets it started: done here
// when no client is left, as the close procedure would.
void CleanUpWinsockWithoutClients() {
    if (clientCount.load() != 0 || !winsockStarted) return;
    osCalls.wsaCleanup();
    winsockStarted = false;
}

Step FirstStep(ConnectionProtocol protocol) {
    switch (protocol) {
        case ConnectionProtocol::IPv6: return Step::IPv6;
        case ConnectionProtocol::IPv4: return Step::IPv4;
        case ConnectionProtocol::Pipe: break;
    }
    return Step::FirstPipe;
}

// Runs the attempts; the connected client, or null.
SimLinkClient* ConnectByDecisionList(ConnectionSettings& settings) {
    bool created = false;
    for (Step step = FirstStep(settings.protocol);;) {
        switch (step) {
            case Step::FirstPipe: {
                SimLinkClient* client =
                    Attempt(ChannelTransport::Pipe, kFamilyNone, settings, &created);
                if (client != nullptr || !created) return client;
                if (settings.address[0] != L'\0' && !SameText(settings.address, kLocalMachine))
                    return nullptr;
                StoreSettingText(settings.address, kIPv6Loopback);
                ReadRegistryPort(ConnectionProtocol::IPv6, settings.port);
                step = Step::IPv6;
                break;
            }
            case Step::IPv6: {
                if (!StartWinsock()) return nullptr;
                SimLinkClient* client =
                    Attempt(ChannelTransport::Tcp, kFamilyIPv6, settings, &created);
                if (!created) CleanUpWinsockWithoutClients();
                if (client != nullptr || !created) return client;
                if (!SameText(settings.address, kIPv6Loopback)) return nullptr;
                StoreSettingText(settings.address, kIPv4Loopback);
                ReadRegistryPort(ConnectionProtocol::IPv4, settings.port);
                step = Step::IPv4;
                break;
            }
            case Step::IPv4: {
                if (!StartWinsock()) return nullptr;
                SimLinkClient* client =
                    Attempt(ChannelTransport::Tcp, kFamilyIPv4, settings, &created);
                if (!created) CleanUpWinsockWithoutClients();
                if (client != nullptr || !created) return client;
                if (!SameText(settings.address, kIPv4Loopback)) return nullptr;
                // The standard pipe on this machine.
                StoreSettingText(settings.address, kLocalMachine);
                settings.port[0] = L'\0';
                step = Step::LastPipe;
                break;
            }
            case Step::LastPipe:
                return Attempt(ChannelTransport::Pipe, kFamilyNone, settings, &created);
        }
    }
}

// Shuts down a client that connected but whose OpenRequest could not go out.
HRESULT Abandon(SimLinkClient** handle, HRESULT result) {
    ShutdownClient(*handle);
    *handle = nullptr;
    return result;
}

}  // namespace

void SetConnectObserver(ConnectObserver observer, void* context) noexcept {
    connectObserver = observer;
    connectObserverContext = context;
}

OpenResult OpenConnection(SimLinkClient** handle, uint32_t configurationIndex) {
    *handle = nullptr;
    // Nothing is created and no settings are read for an index that names nothing.
    if (CheckConfigIndex(configurationIndex) != 0) return OpenResult::BadConfigIndex;

    ConnectionSettings settings = ReadConfiguration(configurationIndex);
    SimLinkClient* client = ConnectByDecisionList(settings);
    if (client == nullptr) return OpenResult::Failed;

    *handle = client;
    // Whatever the search finds, the client is open.
    FindSimulatorWindow(*client);
    return OpenResult::Opened;
}

HRESULT ClientOpen(SimLinkClient** handle, const char* applicationName, HWND window,
                   uint32_t messageId, HANDLE event, uint32_t configurationIndex) {
    if (handle == nullptr) return E_INVALIDARG;
    *handle = nullptr;
    if (applicationName == nullptr) return E_INVALIDARG;

    switch (OpenConnection(handle, configurationIndex)) {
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
