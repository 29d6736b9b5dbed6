// The send path: what waits to be written on one connection, and which
// bytes the channel writes next. It owns the holders queued, the open batch
// at the queue's tail, the spare batch block, the write in flight and what
// is left of it; the channel owns the stream, starts each write it is told
// of and reports each completion back.
//
// The coalescing rule, in one place. A message sent while a write is in
// flight is copied to the end of the open batch, a block of kSendBatchBound
// bytes at the queue's tail that the next write carries whole; one that
// does not fit the room left starts the next batch, and one larger than the
// bound is queued as itself and goes alone. A message sent while no write
// is in flight is queued as itself and goes at once from its own bytes. So
// each write carries, in order, as many of the messages waiting for it as
// fit the bound, and the byte stream is the one the messages would make
// written one by one (the peer frames by the length prefix). A batch whose
// write has ended with more queued is kept as the spare for the next one:
// a steady flood allocates nothing per request or per write. A write that
// ends with nothing queued gives the batch blocks back: an idle connection
// keeps none. A write that took fewer bytes
// than it was given is followed by the rest before anything queued.
//
// Threads: every operation under the channel's sendLock. The queue's own
// lock guards its links besides, so that QueuedBytes may read them alone.
#pragma once

#include "message_queue.h"

#include <cstdint>

namespace simlink {

// The most one coalesced write carries: the stand-in host's pipe buffer, and
// more than the largest flush of the request area (41088 bytes).
inline constexpr uint32_t kSendBatchBound = 65536;

// A run of bytes to write; they stay with the send path until the write
// that carries them has ended. Empty: nothing to write.
struct WriteBytes {
    const uint8_t* data = nullptr;
    uint32_t size = 0;

    explicit operator bool() const noexcept { return data != nullptr; }
};

class SendPath {
public:
    SendPath() noexcept = default;
    SendPath(const SendPath&) = delete;
    SendPath& operator=(const SendPath&) = delete;

    // Queues `message` as itself behind everything else; the queue takes a
    // reference of its own.
    void Queue(const MessageRef& message) noexcept;
    // With a write in flight: copies the bytes to the end of the open batch,
    // or into a new batch (the spare block, else a new one) queued behind
    // everything else and open from then on. False, with nothing queued,
    // when they are larger than a batch or no block can be had.
    bool Append(const uint8_t* bytes, uint32_t size, uint32_t connectionId) noexcept;

    // With no write in flight (or the one that has just ended): the first
    // queued holder becomes the write in flight, and its bytes are returned.
    // Empty when nothing is queued; the batch blocks are then given back.
    WriteBytes Next() noexcept;
    // For the write in flight, of which `written` bytes were taken: the rest
    // when some are left, else the write ends and the next one begins, as
    // Next. Empty when nothing is left to write.
    WriteBytes Continued(uint32_t written) noexcept;
    // Forgets the write in flight (one refused at once, or one that ends
    // with its connection), keeping its batch block as the spare when there
    // is none.
    void EndWrite() noexcept;

    // Empties the queue; nothing stays open. A write in flight keeps its
    // bytes, for the system may still be reading them, but the send path no
    // longer counts it as in flight.
    void Clear() noexcept;
    // Everything goes, the spare and the write in flight included: for the
    // last reference, when nothing is in flight.
    void Reset() noexcept;

    bool writing() const noexcept { return writing_; }
    // The bytes the write in flight was given; empty when there is none.
    WriteBytes current() const noexcept { return {writeData_, writeLeft_}; }
    // Holders queued (batches count one each); a read without sendLock.
    uint32_t queuedHolders() const noexcept { return queue_.count.load(); }
    // The bytes of every holder queued, read under the queue's lock alone.
    uint64_t QueuedBytes() noexcept;
    bool hasSpare() const noexcept { return static_cast<bool>(spare_); }

private:
    MessageQueue queue_;
    ReceivedMessage* openBatch_ = nullptr;  // the tail batch that still takes bytes, or null
    MessageRef spare_;                      // a batch block whose write has ended
    MessageRef inFlight_;                   // the holder whose bytes the write in flight carries
    const uint8_t* writeData_ = nullptr;    // where the write in flight starts, in inFlight_
    uint32_t writeLeft_ = 0;                // bytes the write in flight was given
    bool writing_ = false;
};

}  // namespace simlink
