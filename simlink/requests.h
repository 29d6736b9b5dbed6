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

}  // namespace simlink
