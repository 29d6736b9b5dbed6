// The in-process link: the search for the simulator's main window at open,
// the handshake on the open reply, the two routines the simulator calls
// (AttachLink, DeliverMessage) and the withdrawal of the dispatch routine at
// close.
//
// Invariants: the control records sent to the window are in the client's own
// link record, so they outlive every send. The four simulator routines are written
// once, before `attached` is set (release), and never again; nobody calls them
// before an acquiring load has seen `attached`. Delivered data is queued only
// when it can be handed back, so it is never freed here nor given to a
// routine that is not set.
#include "inprocess_link.h"

#include "client.h"
#include "host_identity.h"
#include "message_queue.h"
#include "os_calls.h"
#include "wire.h"

namespace simlink {
namespace {

// Routine addresses cross the link as 64-bit integers in the control records.
// These two casts are the only place where a routine becomes a number and back.
template <typename Routine>
uint64_t RoutineAddress(Routine* routine) noexcept {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(routine));
}

template <typename Routine>
Routine RoutineAt(uint64_t address) noexcept {
    return reinterpret_cast<Routine>(static_cast<uintptr_t>(address));
}

// One synchronous window message per control record; the window's thread has
// handled it (and may have written into it) when the call returns. The
// result carries nothing for the client.
template <typename Record>
void SendControlRecord(HWND window, Record& record) noexcept {
    osCalls.sendMessage(window, hostsim::kLinkWindowMessage,
                        static_cast<WPARAM>(hostsim::kLinkWindowWParam),
                        reinterpret_cast<LPARAM>(&record));
}

// The link names a client by (linkId, connectionId); the first registered
// match wins. The match comes with a reference of its own, taken under the
// registry lock, so that a close on another thread cannot destroy it while
// the simulator's call works on it.
class LinkedClient {
public:
    LinkedClient(uint32_t linkId, uint32_t connectionId) noexcept {
        auto guard = registryLock.lockShared();
        for (SimLinkClient* client = firstClient; client != nullptr; client = client->nextClient) {
            if (client->connectionId.load() == connectionId && client->inProcess.linkId == linkId) {
                client->AddReference();
                client_ = client;
                return;
            }
        }
    }
    ~LinkedClient() {
        if (client_) client_->Release();
    }
    LinkedClient(const LinkedClient&) = delete;
    LinkedClient& operator=(const LinkedClient&) = delete;

    SimLinkClient* get() const noexcept { return client_; }

private:
    SimLinkClient* client_ = nullptr;
};

}  // namespace

void FindSimulatorWindow(SimLinkClient& client, DispatchRoutine dispatchAll) {
    HWND window = osCalls.findWindow(hostsim::kMainWindowClass, nullptr);
    if (window == nullptr) return;
    DWORD processId = 0;
    osCalls.getWindowThreadProcessId(window, &processId);
    if (processId != ::GetCurrentProcessId()) return;

    InProcessLink& link = client.inProcess;
    link.getRemoveCommand = LinkCommand{
        sizeof(LinkCommand), static_cast<uint32_t>(LinkCommandCode::GetRemoveRoutine), 0, 0};
    SendControlRecord(window, link.getRemoveCommand);
    // Written back by the window's handler before the send returned, or left 0.
    link.removeDispatchRoutine = RoutineAt<RemoveDispatchRoutine>(link.getRemoveCommand.routine);

    // Only the module's first client hands the routine over: its dispatch-all
    // form serves every later client as well.
    if (clientCount.load() == 1) {
        link.addDispatchCommand =
            LinkCommand{sizeof(LinkCommand), static_cast<uint32_t>(LinkCommandCode::AddDispatchRoutine),
                        0, RoutineAddress(dispatchAll)};
        SendControlRecord(window, link.addDispatchCommand);
    }

    link.state = InProcessState::WindowFound;
    link.simulatorWindow = window;
}

void CheckHandshake(SimLinkClient& client, const uint8_t* message, uint32_t size) {
    uint32_t kind = 0;
    if (!ReadMessageKind(message, size, &kind) || kind != static_cast<uint32_t>(MessageKind::OpenReply))
        return;
    if (size != kOpenReplyHandshakeSize) return;
    InProcessLink& link = client.inProcess;
    if (link.linkId != 0 || link.state != InProcessState::WindowFound) return;
    uint32_t replyLinkId = 0;
    if (!ReadOpenReplyLinkId(message, size, &replyLinkId) || replyLinkId == 0) return;

    link.linkId = replyLinkId;
    link.state = InProcessState::HandshakeSent;
    link.handshake = LinkHandshake{sizeof(LinkHandshake),
                                   static_cast<uint32_t>(LinkCommandCode::Handshake),
                                   link.linkId,
                                   client.connectionId.load(),
                                   RoutineAddress(&AttachLink),
                                   RoutineAddress(&DeliverMessage)};
    // The simulator may attach while handling this send; the owner's requests
    // for this very reply then already take the link.
    SendControlRecord(link.simulatorWindow, link.handshake);
}

void WithdrawDispatchRoutine(SimLinkClient& client, DispatchRoutine dispatchAll) {
    const InProcessLink& link = client.inProcess;
    // Only the last client of the module withdraws what the first handed over.
    if (link.state == InProcessState::None || clientCount.load() != 1 ||
        link.removeDispatchRoutine == nullptr)
        return;
    link.removeDispatchRoutine(reinterpret_cast<void*>(static_cast<uintptr_t>(RoutineAddress(dispatchAll))));
}

// The routines need no lock. They are written exactly once, here, before the release store of `attached`; the
// request side reads them under the request lock only after an acquiring load
// has seen the flag, so it never sees a half-set link.
int32_t AttachLink(const AttachRecord* record) {
    if (record == nullptr || record->size != sizeof(AttachRecord) ||
        record->version != kAttachRecordVersion)
        return 0;
    const LinkedClient linked(record->linkId, record->connectionId);
    SimLinkClient* client = linked.get();
    if (client == nullptr) return 0;
    InProcessLink& link = client->inProcess;
    // A second attach would swap routines under buffers lent by the first.
    if (link.attached.load(std::memory_order_acquire)) return 0;

    link.allocateRequest = RoutineAt<AllocateRequestRoutine>(record->allocateRequest);
    link.returnRequest = RoutineAt<ReturnRequestRoutine>(record->returnRequest);
    link.sendRequest = RoutineAt<SendRequestRoutine>(record->sendRequest);
    link.releaseMessage = RoutineAt<ReleaseMessageRoutine>(record->releaseMessage);
    link.attached.store(true, std::memory_order_release);
    return 1;
}

void DeliverMessage(uint32_t linkId, uint32_t connectionId, uint32_t size, void* data) {
    const LinkedClient linked(linkId, connectionId);
    SimLinkClient* client = linked.get();
    if (client == nullptr) return;
    // Data delivered before the link is attached (or attached without a
    // release routine) could never be handed back, and the client must not
    // free it: such a message is not taken over at all and stays with the
    // simulator, as for an unknown client.
    if (!client->inProcess.attached.load(std::memory_order_acquire) ||
        client->inProcess.releaseMessage == nullptr)
        return;

    // Without memory for the holder the data is not taken over either.
    MessageRef message = MakeMessage(static_cast<uint8_t*>(data), size, connectionId, 1);
    if (!message) return;
    PushLocked(client->receiveQueue, message);
    // Queued before the owner hears of it, as for a message from the channel.
    NotifyOwner(*client);
}

}  // namespace simlink
