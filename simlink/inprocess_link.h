// The in-process link: set up through the simulator's main window when the
// client runs inside the simulator's own process. Requests then go straight
// into buffers the simulator lends, messages may arrive by direct delivery, and
// the simulator dispatches the module's queues through ClientDispatch.
#pragma once

#include "link_records.h"

#include <cstdint>

namespace simlink {

enum class InProcessState : uint32_t {
    None = 0,           // no link
    WindowFound = 1,    // the window is in this process; the open-time commands were sent
    HandshakeSent = 2,  // the LinkHandshake was sent
};

// Last step of a successful open: looks for the simulator's window in this
// process and, when found, sends the open-time link commands.
void FindSimulatorWindow(SimLinkClient& client);

// Run by dispatch on every queued message of at least 12 bytes, before the
// callback: starts the handshake on an acceptable OpenReply.
void CheckHandshake(SimLinkClient& client, const uint8_t* message, uint32_t size);

// Run by the close procedure before the queue is drained: the last client of
// the module withdraws the dispatch routine the first one handed over.
void WithdrawDispatchRoutine(SimLinkClient& client);

// Called by the simulator.
int32_t AttachLink(const AttachRecord* record);
void DeliverMessage(uint32_t linkId, uint32_t connectionId, uint32_t size, void* data);

}  // namespace simlink
