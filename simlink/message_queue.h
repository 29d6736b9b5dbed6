// Message holder and queue. A ReceivedMessage holds one message by reference
// count; a MessageRef is the one way to hold such a reference. A MessageQueue
// is a FIFO of references guarded by a critical section (spin count 100).
//
// Locking: MessageQueue::lock guards head, tail and count. PushLocked takes it
// itself; callers of Push, Pop and Clear hold it around each call.
#pragma once

#include "win_handles.h"

#include <atomic>
#include <cstdint>

namespace simlink {

class ReceivedMessage {
public:
    // Takes ownership of data (malloc'd) unless external is non-zero.
    ReceivedMessage(uint8_t* data, uint32_t size, uint32_t connectionId, uint32_t external) noexcept;
    virtual ~ReceivedMessage();  // frees data unless it is null or external
    ReceivedMessage(const ReceivedMessage&) = delete;
    ReceivedMessage& operator=(const ReceivedMessage&) = delete;

    void AddRef() noexcept;
    // The thread that brings the count to 0 destroys the holder.
    void Release() noexcept;

    std::atomic<int32_t> refCount{1};
    uint8_t* data;       // null once taken over or handed back
    uint32_t size;
    uint32_t connectionId;
    uint32_t external;   // non-zero: data belongs to the in-process link, never freed here
};

// An owning reference. Assigning a new message releases the one held before.
class MessageRef {
public:
    MessageRef() noexcept = default;
    // Adopts a reference the caller already holds (no AddRef).
    static MessageRef Adopt(ReceivedMessage* message) noexcept;
    // Takes a new reference.
    static MessageRef Share(ReceivedMessage* message) noexcept;

    MessageRef(const MessageRef& other) noexcept;
    MessageRef(MessageRef&& other) noexcept;
    MessageRef& operator=(const MessageRef& other) noexcept;
    MessageRef& operator=(MessageRef&& other) noexcept;
    ~MessageRef();

    void reset() noexcept;
    ReceivedMessage* get() const noexcept { return message_; }
    ReceivedMessage* operator->() const noexcept { return message_; }
    explicit operator bool() const noexcept { return message_ != nullptr; }

private:
    ReceivedMessage* message_ = nullptr;
};

// A new holder with one reference; null when there is no memory (the data is
// then not taken over).
MessageRef MakeMessage(uint8_t* data, uint32_t size, uint32_t connectionId, uint32_t external);

struct MessageNode {
    MessageRef message;  // the node's own reference
    MessageNode* next = nullptr;
};

struct MessageQueue {
    MessageQueue() noexcept;
    ~MessageQueue();  // clears what is left; the lock goes with the object
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    MessageNode* head = nullptr;
    MessageNode* tail = nullptr;
    uint32_t count = 0;
    CriticalSection lock{100};
};

// Push and PushLocked give 1, or 0 when no node could be had: the message is
// then not queued and the caller's reference is untouched. Pop gives 1 with
// the first message in holder (its old message released), 0 on an empty
// queue with holder untouched. Debug builds assert that the lock is held.
int Push(MessageQueue& queue, const MessageRef& message);        // caller holds lock
int PushLocked(MessageQueue& queue, const MessageRef& message);  // takes lock itself
int Pop(MessageQueue& queue, MessageRef& holder);                // caller holds lock
int Clear(MessageQueue& queue);                                  // caller holds lock

}  // namespace simlink
