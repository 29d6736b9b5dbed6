// Request building: buffers are reserved in a client's RequestArea (or, once
// the in-process link is attached, lent by the simulator), built in place,
// then committed, which flushes them at once: the area's bytes go to the
// Channel as one message, lent buffers straight to the simulator.
//
// requestLock, one for the module, guards every client's writePos, the area's
// bytes while reserved, given back or flushed, sequenceCounter and
// externalBuffers. It is taken before a Channel's sendLock, and the
// simulator's allocate/return/send routines are called while it is held.
#pragma once

#include "client.h"
#include "wire.h"
#include "win_handles.h"

#include <cstdint>

namespace simlink {

// Exists from module load to unload; clients exist only in between.
extern CriticalSection requestLock;

enum class ReserveResult : uint32_t {
    Reserved = 0,    // a buffer was handed out, or none when the area lacks room
    NoClient = 1,
    LinkFailed = 2,  // the Channel was closed with a failure
};

struct Reservation {
    ReserveResult result;
    uint8_t* buffer;  // `length` zero bytes with the sequence number set; null when none
};

Reservation ReserveRequest(SimLinkClient* client, uint32_t length) noexcept;
// 0 when given back, 1 when there was nothing to do (null client or buffer).
int32_t ReturnRequest(SimLinkClient* client, void* buffer, uint32_t length) noexcept;
// 1 for a null client, else FlushRequests' result.
int32_t CommitRequest(SimLinkClient* client) noexcept;
// 0 when the area's requests were handed to the Channel; 1 for a null client,
// an empty area or no memory for the copy (the requests then stay).
int32_t FlushRequests(SimLinkClient* client) noexcept;

// The common start of every request operation: the reservation and, when it
// gave a buffer, the header's size, type and version. Without a buffer,
// `result` is what the operation returns (E_FAIL, or the channel's recorded
// failure code).
struct BegunRequest {
    HRESULT result;
    uint8_t* buffer;  // null when the reservation gave none
};
BegunRequest BeginRequest(SimLinkClient* client, uint32_t size, RequestType type) noexcept;

// An owner's request under way: a pass of the client's owner gate, held
// until the operation has committed or given its buffer back, and the begun
// request. The close shuts the gate and waits for every pass before it
// flushes, so a request under way goes out whole before the close goes on,
// and one begun once the gate is shut gets no buffer (E_FAIL) and builds
// nothing. Without a buffer (gate shut, no client, no room, a failed
// channel), `begun.result` is what the operation returns.
template <typename Request>
struct OwnerRequest {
    OwnerGate::Pass pass;
    BegunRequest begun{E_FAIL, nullptr};
    Request* record() const noexcept { return reinterpret_cast<Request*>(begun.buffer); }
};

template <typename Request>
OwnerRequest<Request> BeginOwnerRequest(SimLinkClient* client, uint32_t size, RequestType type) noexcept {
    OwnerRequest<Request> started{client != nullptr ? client->ownerGate.Enter() : OwnerGate::Pass()};
    if (started.pass) started.begun = BeginRequest(client, size, type);
    return started;
}

}  // namespace simlink
