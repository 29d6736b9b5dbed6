// Message holder and queue. A ReceivedMessage holds one message by reference
// count; a MessageRef is the one way to hold such a reference. A MessageQueue
// is a FIFO of references guarded by a critical section (spin count 100).
//
// The queue is intrusive: a holder carries its own link, so a push allocates
// nothing and a message is in at most one queue at a time. A message
// received from the channel is one heap block: its holder is built in the
// headroom that framing leaves in front of the bytes.
//
// Messages also travel by the batch, in a MessageChain: the holders that
// one read framed, pushed under one hold of the lock; everything queued,
// taken out under one hold. A chain links its holders through the same
// queueNext, so moving a batch between a queue and a chain allocates nothing
// and touches no count.
//
// Locking: MessageQueue::lock guards head, tail, the links of the queued
// holders and the writes of count. PushLocked and PushChainLocked take it
// themselves; callers of Push, PushChain, Pop, TakeAll and Clear hold it
// around each call. Empty() reads count without the lock: a push it
// misses notifies the owner afterwards. A chain has no lock: one thread at a
// time has it.
#pragma once

#include "framing.h"
#include "win_handles.h"

#include <atomic>
#include <cstddef>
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

    // A holder built in the headroom of the assembled message's own block,
    // which it takes over: holder and bytes go together, with one free.
    static ReceivedMessage* AdoptAssembly(MessageAssembly& assembly, uint32_t connectionId) noexcept;

    std::atomic<int32_t> refCount{1};
    uint8_t* data;       // null once taken over or handed back
    uint32_t size;
    uint32_t connectionId;
    uint32_t external;   // non-zero: data belongs to the in-process link, never freed here
    bool inBlock = false;                  // data lives in this holder's block: never taken over
    uint32_t capacity = 0;                 // the room for bytes in this holder's block (MakeInBlock); 0 otherwise
    ReceivedMessage* queueNext = nullptr;  // the next holder while this one is queued

private:
    void Destroy() noexcept;
};

// Headroom that a channel whose messages become holders asks framing for:
// the holder, rounded up so that the bytes keep malloc's alignment.
inline constexpr uint32_t kHolderHeadroom =
    (sizeof(ReceivedMessage) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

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
// A new holder with room for `capacity` bytes in its own heap block (as a
// received message has), holding none yet; null when there is no memory.
MessageRef MakeInBlock(uint32_t capacity, uint32_t connectionId);
// The same, holding a copy of `size` bytes.
MessageRef CopyMessage(const uint8_t* bytes, uint32_t size, uint32_t connectionId);

// Each queued holder carries one reference of the queue's own, taken by Push
// and passed on by Pop.
struct MessageQueue {
    MessageQueue() noexcept;
    ~MessageQueue();  // clears what is left; the lock goes with the object
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    ReceivedMessage* head = nullptr;
    ReceivedMessage* tail = nullptr;
    std::atomic<uint32_t> count{0};
    CriticalSection lock{100};
};

struct MessageQueue;

// Holders in order, linked through queueNext, each carrying one reference
// of the chain's own; the chain releases what it still holds when it goes.
class MessageChain {
public:
    MessageChain() noexcept = default;
    ~MessageChain() { Clear(); }
    MessageChain(const MessageChain&) = delete;
    MessageChain& operator=(const MessageChain&) = delete;

    // Takes a new reference of `message`, which is in no queue or chain yet.
    void Append(const MessageRef& message) noexcept;
    // The first holder, with the chain's reference; null when empty.
    MessageRef TakeFirst() noexcept;
    void Clear() noexcept;

    bool empty() const noexcept { return head_ == nullptr; }
    uint32_t count() const noexcept { return count_; }
    ReceivedMessage* first() const noexcept { return head_; }

private:
    friend int PushChain(MessageQueue& queue, MessageChain& chain);
    friend int TakeAll(MessageQueue& queue, MessageChain& chain);

    ReceivedMessage* head_ = nullptr;
    ReceivedMessage* tail_ = nullptr;
    uint32_t count_ = 0;
};

// Push and PushLocked give 1: the queue takes a reference of its own and
// the caller keeps its own. Pop gives 1 with the first message in holder
// (its old message released), 0 on an empty queue with holder untouched.
// Debug builds assert that the lock is held and that a pushed message is in
// no queue yet.
int Push(MessageQueue& queue, const MessageRef& message);        // caller holds lock
int PushLocked(MessageQueue& queue, const MessageRef& message);  // takes lock itself
int Pop(MessageQueue& queue, MessageRef& holder);                // caller holds lock
int Clear(MessageQueue& queue);                                  // caller holds lock
// The chain's holders go to the end of the queue, in order, with the
// chain's references; the chain is left empty. The number moved.
int PushChain(MessageQueue& queue, MessageChain& chain);        // caller holds lock
int PushChainLocked(MessageQueue& queue, MessageChain& chain);  // takes lock itself
// Everything queued goes to the end of the chain, in order, with the
// queue's references; the queue is left empty. The number moved.
int TakeAll(MessageQueue& queue, MessageChain& chain);          // caller holds lock
// Without the lock: true when nothing was queued at the moment of the read.
inline bool Empty(const MessageQueue& queue) noexcept {
    return queue.count.load(std::memory_order_acquire) == 0;
}

}  // namespace simlink
