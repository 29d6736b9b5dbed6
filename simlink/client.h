// SimLinkClient: one connection of the module to the simulator, a Channel
// extended by what the owner sees (the receive queue, notification targets,
// dispatch callback), the area in which requests are built, and the state of
// the in-process link. A pointer to it is the handle of every public
// operation; the handle itself holds no reference.
//
// The process-wide registry links every client in order of creation. Its
// callers do not overlap opening, closing and the simulator's calls into the
// module; the registry lock still keeps the links whole when one gets that
// wrong, for the module runs inside the simulator's own process.
#pragma once

#include "channel.h"
#include "link_records.h"
#include "message_queue.h"
#include "owner_gate.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace simlink {

inline constexpr uint32_t kRequestAreaCapacity = 41088;

// Requests being built. Guarded by the module's request lock: writePos and
// the bytes while they are reserved, given back or flushed. Invariants:
// [start, writePos) holds whole requests built since the last flush;
// [writePos, end) is all zero. start is fixed for the client's life.
struct RequestArea {
    RequestArea() noexcept = default;
    RequestArea(const RequestArea&) = delete;
    RequestArea& operator=(const RequestArea&) = delete;

    uint32_t capacity = kRequestAreaCapacity;
    alignas(8) uint8_t bytes[kRequestAreaCapacity] = {};
    uint8_t* const start = bytes;
    uint8_t* writePos = bytes;

    // capacity - (writePos - start), as an unsigned 32-bit number.
    uint32_t FreeRoom() const noexcept {
        return capacity - static_cast<uint32_t>(writePos - start);
    }
};

// A request buffer lent by the simulator over the in-process link, not yet sent.
struct ExternalBuffer {
    void* buffer;
    uint32_t size;
};

// Threads and guards (beyond the Channel's):
//   receiveQueue.lock: the receive queue's links, held for one batch: the
//     messages of one read pushed, or everything queued taken out.
//   framed: the receive side's (one completion at a time), no lock.
//   request lock (requests.h): requestArea, sequenceCounter, externalBuffers.
//   registryLock: previousClient, nextClient, and the writes of the pair
//     dispatchCallback and dispatchContext, which dispatch-all reads under
//     it and so sees whole. The pair are atomics so that the dispatching
//     thread may compare them with what it is given without the lock.
//   ownerGate: every use of the notify targets and of the callbacks passes
//     it; the close procedure shuts it before it lets the client go.
//   notify targets, defaultCallback: the opening, closing and dispatching
//     threads, one at a time (callers' limit).
//   inProcess: as its record says.
class SimLinkClient : public Channel {
public:
    // A new client with one reference, appended to the registry; null when
    // there is no memory (callers treat that as a failed attempt).
    static SimLinkClient* Create(ChannelTransport transport) noexcept;

    // Runs the Channel's reset; with disableNagle switches the stream's
    // send coalescing off (TCP_NODELAY on a socket); then the state is Open.
    void ResetConnection() override;
    // The Channel's close, then, for a failure, the owner is notified.
    void Close(ChannelFailure kind, uint32_t code) override;
    // Adds the assembled message to the read's batch; 0.
    int32_t OnMessage(MessageAssembly& assembly) override;
    // Queues the read's batch under one hold of the queue's lock, then
    // notifies the owner: a posted message for each, its event set once.
    void OnReadFramed() override;
    // Each message's holder is built in front of its bytes.
    uint32_t AssemblyHeadroom() const noexcept override { return kHolderHeadroom; }
    void OnIdle() override {}

    // Gives the simulator's data of a delivered message back through
    // releaseMessage (when that is set) and clears it in the holder, so the
    // client never frees it; nothing for a message of the Channel's.
    void HandBack(ReceivedMessage& message) noexcept;
    // Takes every queued message out under one hold of the queue's lock,
    // dispatching none and handing delivered data back outside it.
    void DrainReceiveQueue() noexcept;

    // --- fields, in their order of declaration ---
    uint8_t sendAtOnce = 1;       // every committed request is flushed at once; never changed
    MessageQueue receiveQueue;    // received, not yet dispatched
    MessageChain framed;          // framed from the read being handled, not yet queued
    // The notification targets are atomics: they are stored after Connect has
    // posted the first read, so a completion may notify at that very moment.
    std::atomic<HWND> notifyWindow{nullptr};
    std::atomic<uint32_t> notifyMessage{0};
    DispatchCallback defaultCallback = nullptr;
    std::atomic<DispatchCallback> dispatchCallback{nullptr};  // the last dispatch's; reused by dispatch-all
    std::atomic<void*> dispatchContext{nullptr};              // stored with it, under registryLock
    RequestArea requestArea;
    uint32_t sequenceCounter = 0;  // last sequence number handed out
    std::atomic<HANDLE> notifyEvent{nullptr};  // the owner's; not closed here
    SimLinkClient* previousClient = nullptr;  // towards firstClient
    SimLinkClient* nextClient = nullptr;      // towards lastClient
    InProcessLink inProcess;  // the in-process link; its guards are on the record
    std::vector<ExternalBuffer> externalBuffers;  // keeps its capacity when emptied
    OwnerGate ownerGate;
    // Dispatches running on this client and the thread of the first: only
    // for telling overlaps apart, and for a close called from a callback.
    std::atomic<int32_t> dispatchesRunning{0};
    std::atomic<DWORD> dispatchThread{0};

protected:
    ~SimLinkClient() override;

private:
    SimLinkClient(ChannelTransport transport, std::unique_ptr<ChannelStream> streamOf) noexcept;
};

// One counted reference to a client for a scope: dispatch holds one while
// it runs, so that the client outlives a close that overlaps it.
class ClientReference {
public:
    explicit ClientReference(SimLinkClient* client) noexcept : client_(client) {
        if (client_) client_->AddReference();
    }
    ~ClientReference() {
        if (client_) client_->Release();
    }
    ClientReference(const ClientReference&) = delete;
    ClientReference& operator=(const ClientReference&) = delete;

private:
    SimLinkClient* client_;
};

// The registry, in order of creation, and the number of client objects in
// existence (registered or not; a closed client counts until its last
// reference goes). firstClient, lastClient and the clients' links are
// guarded by registryLock.
extern SimLinkClient* firstClient;
extern SimLinkClient* lastClient;
extern std::atomic<int32_t> clientCount;
extern constinit SrwLock registryLock;

// Takes the client out of the registry; its own links are left as they were.
void UnlinkClient(SimLinkClient* client) noexcept;

// Unless the owner gate is shut: posts notifyMessage to notifyWindow (both
// set) with parameters 0, `times` times, and signals notifyEvent (set) once
// when `times` is not 0. Results are not used. Called with the number of
// messages a read or a delivery queued, and when the connection fails.
void NotifyOwner(SimLinkClient& client, uint32_t times = 1) noexcept;

// Sets defaultCallback, notifyWindow, notifyMessage and notifyEvent; 0.
int32_t StoreNotifyTargets(SimLinkClient* client, DispatchCallback defaultCallback, HWND window,
                           uint32_t message, HANDLE event) noexcept;

}  // namespace simlink
