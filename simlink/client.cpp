// SimLinkClient creation, registration and destruction, its ResetConnection
// override, and ClientLastError. OnMessage and Close live with dispatch.
#include "client.h"

#include "os_calls.h"
#include <simlink/simlink.h>

#include <new>

namespace simlink {

SimLinkClient* firstClient = nullptr;
SimLinkClient* lastClient = nullptr;
std::atomic<int32_t> clientCount{0};
constinit SrwLock registryLock;

SimLinkClient::SimLinkClient(ChannelTransport transportKind) noexcept : Channel(transportKind) {
    clientCount.fetch_add(1);
    // Appended last: the registry keeps the order of creation.
    auto guard = registryLock.lockExclusive();
    if (!firstClient)
        firstClient = this;
    else {
        lastClient->nextClient = this;
        previousClient = lastClient;
    }
    lastClient = this;
}

SimLinkClient* SimLinkClient::Create(ChannelTransport transportKind) noexcept {
    return new (std::nothrow) SimLinkClient(transportKind);
}

SimLinkClient::~SimLinkClient() {
    clientCount.fetch_sub(1);
    // The buffers it names belong to the simulator; only the list goes.
    std::vector<ExternalBuffer>().swap(externalBuffers);

    // Nobody else can reach the queue now, but Pop expects its lock held.
    DrainReceiveQueue();
}

void SimLinkClient::HandBack(ReceivedMessage& message) noexcept {
    if (message.external == 0 || message.data == nullptr) return;
    if (releaseMessage != nullptr) releaseMessage(linkId, connectionId.load(), message.data);
    message.data = nullptr;
}

void SimLinkClient::DrainReceiveQueue() noexcept {
    MessageRef holder;
    for (;;) {
        {
            auto guard = receiveQueue.lock.lock();
            if (!Pop(receiveQueue, holder)) return;
        }
        HandBack(*holder.get());
    }
}

void SimLinkClient::ResetConnection() {
    Channel::ResetConnection();
    if (transport == ChannelTransport::Tcp && disableNagle) {
        const int on = 1;
        osCalls.setSockOpt(socket.get(), IPPROTO_TCP, TCP_NODELAY,
                           reinterpret_cast<const char*>(&on), sizeof on);
    }
    MarkOpen();
}

void UnlinkClient(SimLinkClient* client) noexcept {
    if (!client) return;
    auto guard = registryLock.lockExclusive();
    if (firstClient == client) firstClient = client->nextClient;
    if (lastClient == client) lastClient = client->previousClient;
    if (client->previousClient) client->previousClient->nextClient = client->nextClient;
    if (client->nextClient) client->nextClient->previousClient = client->previousClient;
}

int32_t StoreNotifyTargets(SimLinkClient* client, DispatchCallback defaultCallback, HWND window,
                           uint32_t message, HANDLE event) noexcept {
    if (!client) return 0;
    client->defaultCallback = defaultCallback;
    client->notifyWindow = window;
    client->notifyMessage = message;
    client->notifyEvent = event;
    return 0;
}

int32_t ClientLastError(SimLinkClient* client, uint32_t* lastError, uint32_t* failureCode) {
    if (!client) return 1;
    if (lastError) *lastError = client->lastError.load();
    if (failureCode) *failureCode = client->failureCode.load();
    return 1;
}

}  // namespace simlink
