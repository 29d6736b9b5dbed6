// Dispatch and close: how received messages reach the owner, and how a client
// is shut down.
//
// Messages are queued on the threads that receive them (I/O completion
// threads, the simulator's delivery) and handed to the owner's callback only
// by dispatch, on the owner's thread. The owner hears that something is
// waiting by a window message and an event, always after the message is in
// the queue. receiveQueue.lock is held for one batch at a time (the messages
// framed from one read, or everything queued when dispatch takes them out),
// never while the owner's code, the handshake or the simulator's routines
// run; the owner is still notified once for every message.
#pragma once

#include "client.h"

#include <simlink/simlink.h>

#include <cstdint>

namespace simlink {

enum class DispatchResult : uint32_t {
    Delivered = 0,   // every queued message handed over; connection sound
    NothingDone = 1, // no client, or no callback at all
    LinkFailed = 2,  // queued messages handed over; the connection has failed
};

// The work behind ClientDispatch.
DispatchResult DispatchQueue(SimLinkClient* client, DispatchCallback callback, void* context);

// For tests only (null in the module): runs on the dispatching thread each
// time a dispatch has found the queue empty, before it looks at the failure.
// A read's last messages and the failure that follows them can land there.
extern void (*dispatchFoundQueueEmpty)(SimLinkClient& client);

// The close procedure: 1 for a null client, else 0. Blocks at least 350 ms,
// and, when it closed the process's last client, up to 5 s more while
// channels go away before Windows Sockets is cleaned up. Does not flush.
int32_t ShutdownClient(SimLinkClient* client);

// The close procedure's fixed pauses.
inline constexpr DWORD kPauseBeforeDrainMs = 100;
inline constexpr DWORD kPauseAfterReleaseMs = 250;
inline constexpr DWORD kChannelWaitStepMs = 250;
inline constexpr int kChannelWaitSteps = 20;

}  // namespace simlink
