// SimLinkClient creation, registration and destruction, its overrides of the
// Channel (the receive side queues messages, a failure is reported), the
// notification of the owner, and ClientLastError.
//
// Ordering: a message is in receiveQueue before the owner is notified, so an
// owner that dispatches when notified always finds it. The messages of one
// read are queued together, under one hold of the queue's lock; then a
// window owner is posted a message for each and an event owner's event is
// set once. The channel's
// completions and the in-process link's delivery both notify through
// NotifyOwner, which the owner gate shuts once the client is closed.
#include "client.h"

#include "os_calls.h"
#include "transport_stream.h"

#include <simlink/simlink.h>

#include <new>

namespace simlink {

SimLinkClient* firstClient = nullptr;
SimLinkClient* lastClient = nullptr;
std::atomic<int32_t> clientCount{0};
constinit SrwLock registryLock;

SimLinkClient::SimLinkClient(ChannelTransport transportKind, std::unique_ptr<ChannelStream> streamOf) noexcept
    : Channel(transportKind, std::move(streamOf)) {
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
    std::unique_ptr<ChannelStream> streamOf = MakeStream(transportKind);
    if (!streamOf) return nullptr;
    return new (std::nothrow) SimLinkClient(transportKind, std::move(streamOf));
}

SimLinkClient::~SimLinkClient() {
    clientCount.fetch_sub(1);
    // The buffers it names belong to the simulator; only the list goes.
    std::vector<ExternalBuffer>().swap(externalBuffers);

    // Nobody else can reach the queue now, but TakeAll expects its lock held.
    DrainReceiveQueue();
}

void SimLinkClient::HandBack(ReceivedMessage& message) noexcept {
    if (message.external == 0 || message.data == nullptr) return;
    if (inProcess.releaseMessage != nullptr)
        inProcess.releaseMessage(inProcess.linkId, connectionId.load(), message.data);
    message.data = nullptr;
}

void SimLinkClient::DrainReceiveQueue() noexcept {
    MessageChain taken;
    {
        auto guard = receiveQueue.lock.lock();
        TakeAll(receiveQueue, taken);
    }
    while (MessageRef message = taken.TakeFirst()) HandBack(*message.get());
}

void SimLinkClient::ResetConnection() {
    Channel::ResetConnection();
    // A pipe has no send coalescing to switch off.
    if (disableNagle) stream.DisableNagle();
    MarkOpen();
}

void NotifyOwner(SimLinkClient& client, uint32_t times) noexcept {
    // A completion or delivery after the close reaches nobody: the owner may
    // have closed its event and window, and their values may be reused.
    const OwnerGate::Pass pass = client.ownerGate.Enter();
    if (!pass) return;
    const HWND window = client.notifyWindow.load();
    const uint32_t message = client.notifyMessage.load();
    const HANDLE event = client.notifyEvent.load();
    // A window owner may count its messages: one per message queued. An
    // event signalled several times before anyone waits is signalled once,
    // so it is set once for all (each SetEvent is a wineserver round trip).
    if (window != nullptr && message != 0)
        for (uint32_t i = 0; i < times; ++i) osCalls.postMessage(window, message, 0, 0);
    if (event != nullptr && times != 0) osCalls.setEvent(event);
}

// On the I/O completion thread, without the Channel's locks.
int32_t SimLinkClient::OnMessage(MessageAssembly& assembled) {
    MessageRef message;
    if (assembled.data != nullptr) {
        // The holder is built in the buffer's own block and owns it now;
        // framing allocates a new one for the next message.
        message = MessageRef::Adopt(ReceivedMessage::AdoptAssembly(assembled, connectionId.load()));
    } else {
        // Zero padding was skipped: an empty holder, which dispatch drops.
        message = MakeMessage(nullptr, 0, connectionId.load(), 0);
        if (!message) return 0;  // no memory: nothing was lost but the notice
    }
    framed.Append(message);
    return 0;
}

// On the I/O completion thread, before the next read is posted: the batch
// is this read's alone.
void SimLinkClient::OnReadFramed() {
    const uint32_t count = framed.count();
    if (count == 0) return;
    PushChainLocked(receiveQueue, framed);
    // Every message is in the queue before the owner hears of it.
    NotifyOwner(*this, count);
}

void SimLinkClient::Close(ChannelFailure kind, uint32_t code) {
    Channel::Close(kind, code);
    // The owner's next dispatch reports the failure.
    if (kind != ChannelFailure::None) NotifyOwner(*this);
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
