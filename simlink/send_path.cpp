// The send path's queue, batches and write in flight. See send_path.h.
#include "send_path.h"

#include <cstring>

namespace simlink {

void SendPath::Queue(const MessageRef& message) noexcept { PushLocked(queue_, message); }

bool SendPath::Append(const uint8_t* bytes, uint32_t size, uint32_t connectionId) noexcept {
    if (!writing_ || size > kSendBatchBound) return false;
    {
        // The tail is checked under the queue's lock: a batch taken out for
        // its write, or cleared with the queue, is the tail no more.
        auto queueGuard = queue_.lock.lock();
        ReceivedMessage* tail = queue_.tail;
        if (tail != nullptr && tail == openBatch_ && tail->capacity - tail->size >= size) {
            std::memcpy(tail->data + tail->size, bytes, size);
            tail->size += size;
            return true;
        }
    }
    MessageRef batch = std::move(spare_);
    if (!batch) batch = MakeInBlock(kSendBatchBound, connectionId);
    if (!batch) return false;
    std::memcpy(batch->data, bytes, size);
    batch->size = size;
    batch->connectionId = connectionId;
    PushLocked(queue_, batch);
    openBatch_ = batch.get();
    return true;
}

WriteBytes SendPath::Next() noexcept {
    MessageRef next;
    {
        auto queueGuard = queue_.lock.lock();
        Pop(queue_, next);
    }
    if (!next) {
        // Idle: nothing waits behind the write that has ended. Its batch
        // block and the spare go back to the heap, so that an idle
        // connection holds no 64 KiB it may never use again; a flood that
        // keeps something queued at each write's end never gets here.
        inFlight_.reset();
        spare_.reset();
        EndWrite();
        return {};
    }
    EndWrite();  // the write that has just ended, if any
    // A batch taken for its write takes no more bytes.
    if (next.get() == openBatch_) openBatch_ = nullptr;
    inFlight_ = std::move(next);
    writeData_ = inFlight_->data;
    writeLeft_ = inFlight_->size;
    writing_ = true;
    return {writeData_, writeLeft_};
}

WriteBytes SendPath::Continued(uint32_t written) noexcept {
    if (!writing_ || written >= writeLeft_) return Next();
    // A short write: the messages it carried whole are gone; the rest of the
    // write, the message it cut included, goes next, before anything queued.
    writeData_ += written;
    writeLeft_ -= written;
    return {writeData_, writeLeft_};
}

void SendPath::EndWrite() noexcept {
    // The block of a batch whose write has ended takes the next batch.
    // Nobody else holds it: it left the queue for its write.
    if (inFlight_ && inFlight_->capacity >= kSendBatchBound && !spare_ && inFlight_->refCount.load() == 1) {
        inFlight_->size = 0;
        spare_ = std::move(inFlight_);
    }
    inFlight_.reset();
    writeData_ = nullptr;
    writeLeft_ = 0;
    writing_ = false;
}

void SendPath::Clear() noexcept {
    {
        auto queueGuard = queue_.lock.lock();
        simlink::Clear(queue_);
    }
    openBatch_ = nullptr;  // went with the queue
    if (!writing_) EndWrite();
    writing_ = false;
}

void SendPath::Reset() noexcept {
    Clear();
    EndWrite();
    spare_.reset();
}

uint64_t SendPath::QueuedBytes() noexcept {
    auto queueGuard = queue_.lock.lock();
    uint64_t bytes = 0;
    for (const ReceivedMessage* m = queue_.head; m != nullptr; m = m->queueNext) bytes += m->size;
    return bytes;
}

}  // namespace simlink
