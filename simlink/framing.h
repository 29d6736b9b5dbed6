// Receive framing: cuts a byte stream, received in arbitrary pieces, into whole
// length-prefixed messages. Portable: builds without Windows headers.
//
// Receive buffer invariant: recvBuffer <= recvNext <= recvEnd <=
// recvBuffer + recvCapacity. [recvNext, recvEnd) are the bytes received and not
// yet cut out; the next read writes at recvEnd. The buffer starts at 2048 bytes
// and grows in 2048-byte steps, up to 1 MiB, only while one incomplete message
// fills it from its start. Buffers are malloc'd: the assembly's data is handed
// on to a message holder that frees it with free().
//
// Zero padding may be cut by a read like anything else: a run of zeros that
// reaches recvEnd leaves skippingPadding set, and the next read's leading
// zeros are skipped as the rest of that run, never read as a length prefix.
// So the messages a stream yields do not depend on where its reads end.
#pragma once

#include <cstdint>

namespace simlink {

inline constexpr int32_t kReceiveBufferStep = 2048;
inline constexpr int32_t kReceiveBufferLimit = 1048576;
// The largest length prefix a channel accepts until its connection starts.
inline constexpr uint32_t kDefaultMaxMessageSize = 1024;

// One whole message, copied out of the receive buffer.
struct MessageAssembly {
    uint32_t size = 0;      // length of the message held, prefix included
    uint32_t capacity = 0;  // size of data
    uint8_t* data = nullptr;
    // Bytes allocated in front of data, in the same block, fixed for the
    // connection: room in which the owner's handler can build the message's
    // holder, so that holder and bytes are one heap block. The block that was
    // allocated starts at data - headroom.
    uint32_t headroom = 0;
};

enum class FrameResult : uint32_t {
    Ready = 0,     // a message is in the assembly, or zero padding was skipped
    NeedMore = 1,  // the bytes end inside a prefix or a message: read more
    TooLarge = 2,  // a prefix above maxMessageSize, or a message that cannot fit 1 MiB
    TooSmall = 3,  // a prefix of 1, 2 or 3
    NoMemory = 4,  // no memory for the assembly's buffer or a larger receive buffer
};

struct ReceiveBuffer {
    uint8_t* recvBuffer = nullptr;
    int32_t recvCapacity = 0;
    uint8_t* recvNext = nullptr;
    uint8_t* recvEnd = nullptr;
    uint32_t maxMessageSize = kDefaultMaxMessageSize;
    bool skippingPadding = false;  // the bytes held ended inside a run of zero padding
};

// Allocates the 2048-byte starting buffer; false when there is no memory.
bool AllocateReceiveBuffer(ReceiveBuffer& receive);
// Empties the buffer for a new connection: recvNext = recvEnd = recvBuffer,
// and no padding run is carried over.
void ResetReceiveBuffer(ReceiveBuffer& receive);
void FreeReceiveBuffer(ReceiveBuffer& receive);
// Frees the assembly's buffer; the record is left empty with its headroom.
void FreeAssembly(MessageAssembly& assembly);
// The handler has taken the buffer over (its block, from data - headroom):
// the record forgets it, and the next message gets a buffer of its own.
void DetachAssemblyBuffer(MessageAssembly& assembly);

FrameResult ExtractMessage(ReceiveBuffer& receive, MessageAssembly& assembly);

}  // namespace simlink
