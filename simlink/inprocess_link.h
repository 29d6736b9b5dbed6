// The in-process link: set up through the simulator's main window when the
// client runs inside the simulator's own process. Requests then go straight
// into buffers the simulator lends, messages may arrive by direct delivery, and
// the simulator dispatches the module's queues through ClientDispatch.
#pragma once

#include "link_records.h"  // InProcessLink, the routine types

#include <cstdint>

namespace simlink {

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
