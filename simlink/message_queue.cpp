// Message holders and their FIFO queue.
//
// A holder's count changes only by atomic steps; the thread that takes it
// from 1 to 0 destroys the holder, and with it the data it still owns. A
// queue owns one reference of each holder it links; Pop passes that
// reference on to the caller's holder variable, so a message's count is the
// same before and after it travels through a queue.
#include "message_queue.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace simlink {

ReceivedMessage::ReceivedMessage(uint8_t* bytes, uint32_t length, uint32_t connection,
                                 uint32_t externalMark) noexcept
    : data(bytes), size(length), connectionId(connection), external(externalMark) {}

ReceivedMessage::~ReceivedMessage() {
    // An external buffer belongs to the in-process link, whose release
    // routine hands it back before the last reference goes; it is never ours
    // to free. Bytes in the holder's own block go with the block.
    if (external == 0 && !inBlock) std::free(data);
}

ReceivedMessage* ReceivedMessage::AdoptAssembly(MessageAssembly& assembly, uint32_t connection) noexcept {
    assert(assembly.data != nullptr && assembly.headroom >= kHolderHeadroom);
    void* block = assembly.data - assembly.headroom;
    auto* message = new (block) ReceivedMessage(assembly.data, assembly.size, connection, 0);
    message->inBlock = true;
    DetachAssemblyBuffer(assembly);
    return message;
}

void ReceivedMessage::Destroy() noexcept {
    if (!inBlock) {
        delete this;
        return;
    }
    // Built in place in a malloc'd block: run the destructor, free the block.
    this->~ReceivedMessage();
    std::free(static_cast<void*>(this));
}

void ReceivedMessage::AddRef() noexcept {
    refCount.fetch_add(1, std::memory_order_relaxed);
}

void ReceivedMessage::Release() noexcept {
    // acq_rel: the destroying thread must see every write that other holders
    // made before they let go.
    if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
}

MessageRef MessageRef::Adopt(ReceivedMessage* message) noexcept {
    MessageRef ref;
    ref.message_ = message;
    return ref;
}

MessageRef MessageRef::Share(ReceivedMessage* message) noexcept {
    if (message != nullptr) message->AddRef();
    return Adopt(message);
}

MessageRef::MessageRef(const MessageRef& other) noexcept : message_(other.message_) {
    if (message_ != nullptr) message_->AddRef();
}

MessageRef::MessageRef(MessageRef&& other) noexcept
    : message_(std::exchange(other.message_, nullptr)) {}

MessageRef& MessageRef::operator=(const MessageRef& other) noexcept {
    // Take the new reference before letting the old one go: both may be the
    // same message, held only by this variable.
    if (other.message_ != nullptr) other.message_->AddRef();
    ReceivedMessage* old = std::exchange(message_, other.message_);
    if (old != nullptr) old->Release();
    return *this;
}

MessageRef& MessageRef::operator=(MessageRef&& other) noexcept {
    if (this != &other) {
        ReceivedMessage* old = std::exchange(message_, std::exchange(other.message_, nullptr));
        if (old != nullptr) old->Release();
    }
    return *this;
}

MessageRef::~MessageRef() { reset(); }

void MessageRef::reset() noexcept {
    ReceivedMessage* old = std::exchange(message_, nullptr);
    if (old != nullptr) old->Release();
}

MessageRef MakeMessage(uint8_t* data, uint32_t size, uint32_t connectionId, uint32_t external) {
    // On failure the caller still owns data.
    return MessageRef::Adopt(new (std::nothrow) ReceivedMessage(data, size, connectionId, external));
}

MessageRef MakeInBlock(uint32_t capacity, uint32_t connectionId) {
    void* block = std::malloc(size_t{kHolderHeadroom} + capacity);
    if (block == nullptr) return MessageRef();
    uint8_t* data = static_cast<uint8_t*>(block) + kHolderHeadroom;
    auto* message = new (block) ReceivedMessage(data, 0, connectionId, 0);
    message->inBlock = true;
    message->capacity = capacity;
    return MessageRef::Adopt(message);
}

MessageRef CopyMessage(const uint8_t* bytes, uint32_t size, uint32_t connectionId) {
    MessageRef message = MakeInBlock(size, connectionId);
    if (!message) return message;
    std::memcpy(message->data, bytes, size);
    message->size = size;
    return message;
}

MessageQueue::MessageQueue() noexcept = default;

namespace {

void ClearHolders(MessageQueue& queue) {
    while (ReceivedMessage* message = queue.head) {
        queue.head = message->queueNext;
        message->queueNext = nullptr;
        message->Release();  // the queue's reference
    }
    queue.tail = nullptr;
    queue.count.store(0, std::memory_order_release);
}

}  // namespace

// Nobody else can reach a queue that is being destroyed: no lock.
MessageQueue::~MessageQueue() { ClearHolders(*this); }

int Push(MessageQueue& queue, const MessageRef& message) {
    assert(queue.lock.heldByThisThread());
    ReceivedMessage* added = message.get();
    assert(added->queueNext == nullptr && queue.tail != added);
    added->AddRef();
    if (queue.tail != nullptr) {
        queue.tail->queueNext = added;
    } else {
        queue.head = added;
    }
    queue.tail = added;
    // Release: a reader of Empty() that sees the count sees the link too.
    queue.count.store(queue.count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return 1;
}

int PushLocked(MessageQueue& queue, const MessageRef& message) {
    auto guard = queue.lock.lock();
    return Push(queue, message);
}

int Pop(MessageQueue& queue, MessageRef& holder) {
    assert(queue.lock.heldByThisThread());
    ReceivedMessage* first = queue.head;
    if (first == nullptr) return 0;
    queue.head = first->queueNext;
    if (queue.head == nullptr) queue.tail = nullptr;
    first->queueNext = nullptr;
    queue.count.store(queue.count.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    // The queue's reference passes to the holder, which lets its old message go.
    holder = MessageRef::Adopt(first);
    return 1;
}

void MessageChain::Append(const MessageRef& message) noexcept {
    ReceivedMessage* added = message.get();
    assert(added->queueNext == nullptr && tail_ != added);
    added->AddRef();
    if (tail_ != nullptr) {
        tail_->queueNext = added;
    } else {
        head_ = added;
    }
    tail_ = added;
    ++count_;
}

MessageRef MessageChain::TakeFirst() noexcept {
    ReceivedMessage* first = head_;
    if (first == nullptr) return MessageRef();
    head_ = first->queueNext;
    if (head_ == nullptr) tail_ = nullptr;
    first->queueNext = nullptr;
    --count_;
    return MessageRef::Adopt(first);  // the chain's reference
}

void MessageChain::Clear() noexcept {
    while (ReceivedMessage* message = head_) {
        head_ = message->queueNext;
        message->queueNext = nullptr;
        message->Release();
    }
    tail_ = nullptr;
    count_ = 0;
}

int PushChain(MessageQueue& queue, MessageChain& chain) {
    assert(queue.lock.heldByThisThread());
    if (chain.head_ == nullptr) return 0;
    if (queue.tail != nullptr) {
        queue.tail->queueNext = chain.head_;
    } else {
        queue.head = chain.head_;
    }
    queue.tail = chain.tail_;
    const uint32_t moved = chain.count_;
    queue.count.store(queue.count.load(std::memory_order_relaxed) + moved, std::memory_order_release);
    chain.head_ = chain.tail_ = nullptr;
    chain.count_ = 0;
    return static_cast<int>(moved);
}

int PushChainLocked(MessageQueue& queue, MessageChain& chain) {
    auto guard = queue.lock.lock();
    return PushChain(queue, chain);
}

int TakeAll(MessageQueue& queue, MessageChain& chain) {
    assert(queue.lock.heldByThisThread());
    ReceivedMessage* first = queue.head;
    if (first == nullptr) return 0;
    const uint32_t moved = queue.count.load(std::memory_order_relaxed);
    if (chain.tail_ != nullptr) {
        chain.tail_->queueNext = first;
    } else {
        chain.head_ = first;
    }
    chain.tail_ = queue.tail;
    chain.count_ += moved;
    queue.head = queue.tail = nullptr;
    queue.count.store(0, std::memory_order_release);
    return static_cast<int>(moved);
}

int Clear(MessageQueue& queue) {
    assert(queue.lock.heldByThisThread());
    ClearHolders(queue);
    return 1;
}

}  // namespace simlink
