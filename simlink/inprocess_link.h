// The in-process link: set up through the simulator's main window when the
// client runs inside the simulator's own process. Requests then go straight
// into buffers the simulator lends, messages may arrive by direct delivery, and
// the simulator dispatches the module's queues through ClientDispatch.
#pragma once

#include "link_records.h"

#include <windows.h>  // HWND

#include <atomic>
#include <cstdint>

namespace simlink {

enum class InProcessState : uint32_t {
    None = 0,           // no link
    WindowFound = 1,    // the window is in this process; the open-time commands were sent
    HandshakeSent = 2,  // the LinkHandshake was sent
};

// A client's side of the link, one member of SimLinkClient.
//
// Threads and guards:
//   attached: set (release) by AttachLink after the four routines it brings,
//     which are written once and never again; the request side reads the
//     routines only under the request lock, after an acquiring load of it.
//   the rest: the opening, closing and dispatching threads, one at a time
//     (callers' limit). The control records are sent to the window from
//     here, so they outlive every send.
struct InProcessLink {
    uint32_t linkId = 0;  // from the open reply; 0 until the handshake
    InProcessState state = InProcessState::None;
    HWND simulatorWindow = nullptr;
    LinkHandshake handshake{};          // filled when sent
    LinkCommand addDispatchCommand{};   // command 4, filled when sent
    LinkCommand getRemoveCommand{};     // command 5, filled when sent
    RemoveDispatchRoutine removeDispatchRoutine = nullptr;  // written back by command 5
    // The simulator's routines, from AttachLink.
    AllocateRequestRoutine allocateRequest = nullptr;
    ReturnRequestRoutine returnRequest = nullptr;
    SendRequestRoutine sendRequest = nullptr;
    ReleaseMessageRoutine releaseMessage = nullptr;
    std::atomic<bool> attached{false};
};

// Last step of a successful open: looks for the simulator's window in this
// process and, when found, sends the open-time link commands. The module's
// first client hands over dispatchAll (ClientDispatch, which the open passes
// in: the link calls nothing of dispatch's), the routine through which the
// simulator then dispatches every client.
void FindSimulatorWindow(SimLinkClient& client, DispatchRoutine dispatchAll);

// Run by dispatch on every queued message of at least 12 bytes, before the
// callback: starts the handshake on an acceptable OpenReply.
void CheckHandshake(SimLinkClient& client, const uint8_t* message, uint32_t size);

// Run by the close procedure before the queue is drained: the last client of
// the module withdraws dispatchAll, the routine the first one handed over.
void WithdrawDispatchRoutine(SimLinkClient& client, DispatchRoutine dispatchAll);

// Called by the simulator.
int32_t AttachLink(const AttachRecord* record);
void DeliverMessage(uint32_t linkId, uint32_t connectionId, uint32_t size, void* data);

}  // namespace simlink
