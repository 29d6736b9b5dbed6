// The client's receive and failure overrides, owner notification,
// ClientDispatch with its dispatch-all form, and the close procedure.
//
// Ordering: a message is in receiveQueue before the owner is notified, so an
// owner that dispatches when notified always finds it. Data that the
// simulator delivered (the external mark) is handed back through
// releaseMessage exactly once, by dispatch after the callback or by close
// without dispatching, and its holder's data is cleared before the holder
// goes, so the client never frees it.
#include "dispatch.h"

#include "inprocess_link.h"
#include "os_calls.h"
#include "requests.h"
#include "wire.h"

namespace simlink {

namespace {

// Pops the next message into holder under the queue's lock, for that one Pop.
bool PopNext(SimLinkClient& client, MessageRef& holder) {
    auto guard = client.receiveQueue.lock.lock();
    return Pop(client.receiveQueue, holder) != 0;
}

void DispatchAll() {
    // The registry has no lock; the simulator's calls do not overlap opens
    // and closes, and a callback does not close the client it is called for.
    for (SimLinkClient* client = firstClient; client != nullptr; client = client->nextClient) {
        if (client->dispatchCallback != nullptr)
            DispatchQueue(client, client->dispatchCallback, client->dispatchContext);
    }
}

}  // namespace

void NotifyOwner(SimLinkClient& client) noexcept {
    const HWND window = client.notifyWindow.load();
    const uint32_t message = client.notifyMessage.load();
    if (window != nullptr && message != 0) osCalls.postMessage(window, message, 0, 0);
    if (const HANDLE event = client.notifyEvent.load()) osCalls.setEvent(event);
}

// On the I/O completion thread, without the Channel's locks.
int32_t SimLinkClient::OnMessage(MessageAssembly& assembled) {
    MessageRef message = MakeMessage(assembled.data, assembled.size, connectionId.load(), 0);
    if (!message) {
        // No memory for the holder: the message is lost. The buffer goes too,
        // or the next skip of zero padding would queue this message again.
        FreeAssembly(assembled);
        return 0;
    }
    // The holder owns the buffer now; framing allocates a new one next time.
    assembled = MessageAssembly{};
    PushLocked(receiveQueue, message);
    NotifyOwner(*this);
    return 0;
}

void SimLinkClient::Close(ChannelFailure kind, uint32_t code) {
    Channel::Close(kind, code);
    // The owner's next dispatch reports the failure.
    if (kind != ChannelFailure::None) NotifyOwner(*this);
}

DispatchResult DispatchQueue(SimLinkClient* client, DispatchCallback callback, void* context) {
    if (client == nullptr) {
        if (reinterpret_cast<intptr_t>(callback) == kDispatchAllCallback &&
            reinterpret_cast<intptr_t>(context) == kDispatchAllContext)
            DispatchAll();
        return DispatchResult::NothingDone;
    }
    // The fallback is defaultCallback, never the callback stored last time.
    const DispatchCallback target = callback != nullptr ? callback : client->defaultCallback;
    if (target == nullptr) return DispatchResult::NothingDone;
    client->dispatchCallback = target;
    client->dispatchContext = context;

    // Runs until the queue is found empty, so messages queued meanwhile are
    // handed over by this same call. The holder keeps each message alive
    // until the next Pop replaces it.
    MessageRef holder;
    while (PopNext(*client, holder)) {
        ReceivedMessage& message = *holder.get();
        if (message.size >= sizeof(MessageHeader) && message.data != nullptr) {
            CheckHandshake(*client, message.data, message.size);
            target(message.data, message.size, context);
        }
        client->HandBack(message);
    }
    // A failure is reported only after everything queued before it went out.
    const bool failed = client->HasFailed();
    holder.reset();
    return failed ? DispatchResult::LinkFailed : DispatchResult::Delivered;
}

HRESULT ClientDispatch(SimLinkClient* client, DispatchCallback callback, void* context) {
    switch (DispatchQueue(client, callback, context)) {
        case DispatchResult::Delivered:
            return S_OK;
        case DispatchResult::LinkFailed: {
            uint32_t lastError = 0;
            uint32_t failureCode = 0;
            ClientLastError(client, &lastError, &failureCode);
            // The code recorded with the first failure. A failure that closed
            // an already closed channel recorded none, so this can be 0.
            return static_cast<HRESULT>(failureCode);
        }
        case DispatchResult::NothingDone:
            break;
    }
    return E_FAIL;
}

int32_t ShutdownClient(SimLinkClient* client) {
    if (client == nullptr) return 1;
    osCalls.sleep(kPauseBeforeDrainMs);
    WithdrawDispatchRoutine(*client);

    client->DrainReceiveQueue();
    // From here neither dispatch-all nor the in-process link reaches it.
    // Messages queued until the Channel is closed go with the object.
    UnlinkClient(client);
    client->Close(ChannelFailure::None, 0);
    client->ResetConnection();
    // The client's own reference. With a read or write still in flight the
    // object lives on; the completion thread that ends it destroys it.
    client->Release();
    client = nullptr;

    // The completion threads drop their references meanwhile.
    osCalls.sleep(kPauseAfterReleaseMs);
    if (clientCount.load() == 0) {
        for (int step = 0; channelCount.load() != 0 && step < kChannelWaitSteps; ++step)
            osCalls.sleep(kChannelWaitStepMs);
        // Whatever the count after the last step: sockets are cleaned up.
        if (winsockStarted) {
            osCalls.wsaCleanup();
            winsockStarted = false;
        }
    }
    return 0;
}

HRESULT ClientClose(SimLinkClient* client) {
    const int32_t flushed = FlushRequests(client);
    const int32_t closed = ShutdownClient(client);
    return flushed != 0 && closed != 0 ? E_FAIL : S_OK;
}

}  // namespace simlink
