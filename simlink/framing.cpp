// Receive framing: cuts whole length-prefixed messages out of the receive
// buffer, one per call, and then makes room for the next read.
//
// Between calls the bytes [recvNext, recvEnd) are the only ones that matter;
// whenever recvNext catches up with recvEnd both go back to recvBuffer. The
// buffer grows only while one incomplete message fills it from its start, and
// never beyond kReceiveBufferLimit. A message that cannot fit that limit is
// given up: the assembly's buffer is freed and the result is TooLarge, so the
// channel closes instead of reading into a full buffer again and again.
#include "framing.h"

#include <cstdlib>
#include <cstring>

namespace simlink {

namespace {

uint32_t LoadU32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Every byte held has been used: the next read writes from the start again.
// A padding run that reached the end stays open across this.
void CatchUp(ReceiveBuffer& receive) {
    if (receive.recvNext == receive.recvEnd) receive.recvNext = receive.recvEnd = receive.recvBuffer;
}

// Skips zero bytes from recvNext up to the first non-zero byte, the low byte
// of the next length prefix. When the zeros reach the end of the bytes held,
// the run may go on in the next read, and skippingPadding says so.
void SkipZeros(ReceiveBuffer& receive) {
    while (receive.recvNext < receive.recvEnd && *receive.recvNext == 0) ++receive.recvNext;
    receive.skippingPadding = receive.recvNext == receive.recvEnd;
    CatchUp(receive);
}

// Makes room for the next read at recvEnd and gives the result to return.
FrameResult MakeRoom(ReceiveBuffer& receive, MessageAssembly& assembly, FrameResult result) {
    const size_t remaining = static_cast<size_t>(receive.recvEnd - receive.recvNext);
    // The next message is already whole: the caller comes back for it at
    // once, so moving it now would be a wasted copy.
    if (result == FrameResult::Ready && remaining >= 4 && LoadU32(receive.recvNext) <= remaining) {
        return result;
    }

    const size_t capacity = static_cast<size_t>(receive.recvCapacity);
    if (static_cast<size_t>(receive.recvEnd - receive.recvBuffer) < capacity) return result;

    if (receive.recvNext > receive.recvBuffer) {
        std::memmove(receive.recvBuffer, receive.recvNext, remaining);
        receive.recvNext = receive.recvBuffer;
        receive.recvEnd = receive.recvBuffer + remaining;
        return result;
    }

    // One incomplete message fills the whole buffer from its start.
    if (receive.recvCapacity < kReceiveBufferLimit) {
        const size_t grown = capacity + kReceiveBufferStep;
        // realloc keeps the old block when it fails, so the state stays whole.
        auto* buffer = static_cast<uint8_t*>(std::realloc(receive.recvBuffer, grown));
        if (buffer == nullptr) return result == FrameResult::NeedMore ? FrameResult::NoMemory : result;
        receive.recvBuffer = buffer;
        receive.recvNext = buffer;
        receive.recvEnd = buffer + capacity;
        receive.recvCapacity += kReceiveBufferStep;
        return result;
    }

    // Full at the limit: the message is longer than any buffer we will have.
    FreeAssembly(assembly);
    return result == FrameResult::NeedMore ? FrameResult::TooLarge : result;
}

}  // namespace

bool AllocateReceiveBuffer(ReceiveBuffer& receive) {
    FreeReceiveBuffer(receive);
    receive.recvBuffer = static_cast<uint8_t*>(std::malloc(kReceiveBufferStep));
    if (receive.recvBuffer == nullptr) return false;
    receive.recvCapacity = kReceiveBufferStep;
    ResetReceiveBuffer(receive);
    return true;
}

void ResetReceiveBuffer(ReceiveBuffer& receive) {
    receive.recvNext = receive.recvBuffer;
    receive.recvEnd = receive.recvBuffer;
    receive.skippingPadding = false;
}

void FreeReceiveBuffer(ReceiveBuffer& receive) {
    std::free(receive.recvBuffer);
    receive.recvBuffer = nullptr;
    receive.recvCapacity = 0;
    receive.recvNext = nullptr;
    receive.recvEnd = nullptr;
    receive.skippingPadding = false;
}

void FreeAssembly(MessageAssembly& assembly) {
    if (assembly.data != nullptr) std::free(assembly.data - assembly.headroom);
    DetachAssemblyBuffer(assembly);
}

void DetachAssemblyBuffer(MessageAssembly& assembly) {
    assembly.data = nullptr;
    assembly.size = 0;
    assembly.capacity = 0;
}

FrameResult ExtractMessage(ReceiveBuffer& receive, MessageAssembly& assembly) {
    if (receive.skippingPadding && receive.recvNext < receive.recvEnd) {
        // The rest of a run cut by the last read: its zeros are padding even
        // when fewer than four of them are left. The first non-zero byte ends
        // the run and is read as a length prefix below.
        if (*receive.recvNext == 0) {
            SkipZeros(receive);
            return MakeRoom(receive, assembly, FrameResult::Ready);
        }
        receive.skippingPadding = false;
    }

    const size_t available = static_cast<size_t>(receive.recvEnd - receive.recvNext);
    if (available < 4) return MakeRoom(receive, assembly, FrameResult::NeedMore);

    const uint32_t length = LoadU32(receive.recvNext);
    // Before anything else: no buffer is grown or allocated for a length the
    // connection does not accept.
    if (length > receive.maxMessageSize) return FrameResult::TooLarge;
    if (length >= 1 && length <= 3) return MakeRoom(receive, assembly, FrameResult::TooSmall);

    if (length == 0) {
        // Zero padding: skip it byte by byte up to the first non-zero byte,
        // which is the low byte of the next length prefix. The assembly is
        // left alone; the caller sees an empty one.
        SkipZeros(receive);
        return MakeRoom(receive, assembly, FrameResult::Ready);
    }

    if (length > assembly.capacity) {
        FreeAssembly(assembly);
        auto* block = static_cast<uint8_t*>(std::malloc(size_t{assembly.headroom} + length));
        if (block == nullptr) return MakeRoom(receive, assembly, FrameResult::NoMemory);
        assembly.data = block + assembly.headroom;
        assembly.capacity = length;
    }
    assembly.size = length;
    // The assembly keeps its buffer while the message is incomplete.
    if (available < length) return MakeRoom(receive, assembly, FrameResult::NeedMore);

    std::memcpy(assembly.data, receive.recvNext, length);
    receive.recvNext += length;
    CatchUp(receive);
    return MakeRoom(receive, assembly, FrameResult::Ready);
}

}  // namespace simlink
