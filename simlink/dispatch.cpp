// ClientDispatch with its dispatch-all form, and the close procedure.
//
// Data that the simulator delivered (the external mark) is handed back through
// releaseMessage exactly once, by dispatch after the callback or by close
// without dispatching, and its holder's data is cleared before the holder
// goes, so the client never frees it. Once the close procedure has shut the
// owner gate, no notification and no callback reaches the owner again.
#include "dispatch.h"

#include "contract.h"
#include "inprocess_link.h"
#include "os_calls.h"
#include "requests.h"
#include "wire.h"

#include <memory>
#include <new>

namespace simlink {

void (*dispatchFoundQueueEmpty)(SimLinkClient& client) = nullptr;

namespace {

// Takes everything queued into `taken`, under one hold of the queue's lock.
// An empty queue is seen without the lock: a message pushed meanwhile
// notifies the owner, whose next dispatch finds it.
bool TakeQueued(SimLinkClient& client, MessageChain& taken) {
    if (Empty(client.receiveQueue)) return false;
    auto guard = client.receiveQueue.lock.lock();
    return TakeAll(client.receiveQueue, taken) != 0;
}

// Counts a dispatch of the client as running on this thread, for the
// overlap checks of dispatch and close.
class RunningDispatch {
public:
    explicit RunningDispatch(SimLinkClient& client) noexcept : client_(client) {
        const DWORD self = ::GetCurrentThreadId();
        if (client_.dispatchesRunning.fetch_add(1) == 0) {
            client_.dispatchThread.store(self);
        } else {
            SIMLINK_EXPECT_CONTRACT(client_.dispatchThread.load() == self,
                                    "two threads dispatch one client at once");
        }
    }
    ~RunningDispatch() {
        if (client_.dispatchesRunning.load() == 1) client_.dispatchThread.store(0);
        client_.dispatchesRunning.fetch_sub(1);
    }
    RunningDispatch(const RunningDispatch&) = delete;
    RunningDispatch& operator=(const RunningDispatch&) = delete;

private:
    SimLinkClient& client_;
};

// What a dispatch that has found the queue empty reports, and whether it
// has messages to hand over after all. The channel records a failure only
// after it has queued every message that came before it, so a failure seen
// here may have come with messages queued after the empty look: once the
// failure is seen, the queue is taken once more, and the failure is
// reported only when that finds it empty too. No message can come after
// the failure (the channel is closed), so one more look is enough.
DispatchResult ResultOfDrainedQueue(SimLinkClient& client, MessageChain& taken) {
    if (dispatchFoundQueueEmpty != nullptr) dispatchFoundQueueEmpty(client);
    if (!client.HasFailed()) return DispatchResult::Delivered;
    TakeQueued(client, taken);
    return DispatchResult::LinkFailed;
}

// Hands every queued message to target. The caller has stored the pair
// already (or, for dispatch-all, read it); this only runs the queue.
DispatchResult RunQueue(SimLinkClient& client, DispatchCallback target, void* context) {
    // Held until the end: a close that overlaps this dispatch (outside what
    // callers may do) must not destroy the client under it.
    ClientReference keepAlive(&client);
    OwnerGate::Pass pass = client.ownerGate.Enter();
    RunningDispatch running(client);

    // Takes what is queued in one batch and hands it over outside the lock,
    // in order, then takes the next batch, until the queue is found empty: so
    // messages queued meanwhile are handed over by this same call, unless the
    // client is being closed: then the close waits for this loop, and the
    // loop stops at the next message. What it had taken and not handed over
    // then goes back as the close's drain would give it back, undelivered.
    MessageChain taken;
    DispatchResult result = DispatchResult::Delivered;
    while (pass && !client.ownerGate.closing()) {
        if (taken.empty() && !TakeQueued(client, taken)) {
            result = ResultOfDrainedQueue(client, taken);
            // Failed, and the last look found the queue empty too.
            if (taken.empty()) break;
        }
        const MessageRef holder = taken.TakeFirst();
        ReceivedMessage& message = *holder.get();
        if (message.size >= sizeof(MessageHeader) && message.data != nullptr) {
            CheckHandshake(client, message.data, message.size);
            target(message.data, message.size, context);
        }
        client.HandBack(message);
    }
    while (const MessageRef left = taken.TakeFirst()) client.HandBack(*left.get());
    if (result == DispatchResult::Delivered && client.HasFailed()) result = DispatchResult::LinkFailed;
    return result;
}

// One client of a dispatch-all, with the pair it was last dispatched with
// and a reference that keeps it alive outside the registry lock.
struct DispatchTarget {
    SimLinkClient* client;
    DispatchCallback callback;
    void* context;
};

void DispatchAll() {
    // The clients are taken with their pairs under the registry lock and
    // dispatched outside it: callbacks may open or close clients elsewhere.
    constexpr size_t kInlineTargets = 8;
    DispatchTarget inlineTargets[kInlineTargets];
    std::unique_ptr<DispatchTarget[]> moreTargets;
    DispatchTarget* targets = inlineTargets;
    size_t count = 0;
    {
        auto guard = registryLock.lockShared();
        size_t linked = 0;
        for (SimLinkClient* client = firstClient; client != nullptr; client = client->nextClient)
            ++linked;
        if (linked > kInlineTargets) {
            moreTargets.reset(new (std::nothrow) DispatchTarget[linked]);
            if (!moreTargets) return;  // no memory: the queues wait for the next call
            targets = moreTargets.get();
        }
        for (SimLinkClient* client = firstClient; client != nullptr; client = client->nextClient) {
            const DispatchCallback callback = client->dispatchCallback.load(std::memory_order_relaxed);
            // Clients never dispatched keep their messages; empty ones need no visit.
            if (callback == nullptr || Empty(client->receiveQueue)) continue;
            client->AddReference();
            targets[count++] = {client, callback, client->dispatchContext.load(std::memory_order_relaxed)};
        }
    }
    for (size_t i = 0; i < count; ++i) {
        RunQueue(*targets[i].client, targets[i].callback, targets[i].context);
        targets[i].client->Release();
    }
}

}  // namespace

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
    if (client->dispatchCallback.load(std::memory_order_relaxed) != target ||
        client->dispatchContext.load(std::memory_order_relaxed) != context) {
        // Stored as one pair: a dispatch-all on another thread sees both or
        // neither, never a new callback with an old context. An owner that
        // dispatches with the same pair each time takes no lock for it.
        auto guard = registryLock.lockExclusive();
        client->dispatchCallback.store(target, std::memory_order_relaxed);
        client->dispatchContext.store(context, std::memory_order_relaxed);
    }
    // Nothing queued: nothing to hand over, and the owner is not reached,
    // unless the failure seen then came with messages after the look.
    if (Empty(client->receiveQueue)) {
        if (dispatchFoundQueueEmpty != nullptr) dispatchFoundQueueEmpty(*client);
        if (!client->HasFailed()) return DispatchResult::Delivered;
        if (Empty(client->receiveQueue)) return DispatchResult::LinkFailed;
    }
    return RunQueue(*client, target, context);
}

HRESULT ClientDispatch(SimLinkClient* client, DispatchCallback callback, void* context) {
    switch (DispatchQueue(client, callback, context)) {
        case DispatchResult::Delivered:
            return S_OK;
        case DispatchResult::LinkFailed:
            return FailureResult(client->failureCode.load());
        case DispatchResult::NothingDone:
            break;
    }
    return E_FAIL;
}

namespace {

// The last step before the client is let go: from here its owner is reached
// no more. Waits for notifications and dispatches in progress on other
// threads; a dispatch further up this thread's own stack (a callback that
// closes its client) cannot be waited for and stops at its next message.
void ShutOwnerOut(SimLinkClient& client) {
    const bool fromOwnCallback = client.dispatchesRunning.load() != 0 &&
                                 client.dispatchThread.load() == ::GetCurrentThreadId();
    SIMLINK_EXPECT_CONTRACT(client.dispatchesRunning.load() == 0,
                            fromOwnCallback ? "a callback closes the client it is called for"
                                            : "a client is closed while another thread dispatches it");
    client.ownerGate.CloseAndWait(fromOwnCallback ? client.dispatchesRunning.load() : 0);

    client.notifyWindow.store(nullptr);
    client.notifyMessage.store(0);
    client.notifyEvent.store(nullptr);
    client.defaultCallback = nullptr;
    auto guard = registryLock.lockExclusive();
    client.dispatchCallback.store(nullptr, std::memory_order_relaxed);
    client.dispatchContext.store(nullptr, std::memory_order_relaxed);
}

}  // namespace

int32_t ShutdownClient(SimLinkClient* client) {
    if (client == nullptr) return 1;
    osCalls.sleep(kPauseBeforeDrainMs);
    WithdrawDispatchRoutine(*client, &ClientDispatch);

    client->DrainReceiveQueue();
    // From here neither dispatch-all nor the in-process link reaches it.
    // Messages queued until the Channel is closed go with the object.
    UnlinkClient(client);
    // Shut already when ClientClose began it: its overlap was reported then.
    if (!client->ownerGate.closing()) ShutOwnerOut(*client);
    client->retired.store(true);
    client->Close(ChannelFailure::None, 0);
    client->ResetConnection();
    // The client's own reference. With a read or write still in flight the
    // object lives on; the completion thread that ends it destroys it, and
    // tells nobody.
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
    // A request being built on another thread is under the gate: it is
    // committed, and so sent whole, before the flush below; one begun from
    // now on is refused. Flushing first would send its half-built bytes and
    // leave its commit nothing to send while it reported success.
    if (client != nullptr) ShutOwnerOut(*client);
    const int32_t flushed = FlushRequests(client);
    const int32_t closed = ShutdownClient(client);
    return flushed != 0 && closed != 0 ? E_FAIL : S_OK;
}

}  // namespace simlink
