// Message holders and their FIFO queue.
//
// A holder's count changes only by atomic steps; the thread that takes it
// from 1 to 0 destroys the holder, and with it the data it still owns. Each
// queue node owns one reference of its own; Pop passes that reference on to
// the caller's holder variable, so a message's count is the same before and
// after it travels through a queue.
#include "message_queue.h"

#include <cassert>
#include <cstdlib>
#include <new>
#include <utility>

namespace simlink {

ReceivedMessage::ReceivedMessage(uint8_t* bytes, uint32_t length, uint32_t connection,
                                 uint32_t externalMark) noexcept
    : data(bytes), size(length), connectionId(connection), external(externalMark) {}

ReceivedMessage::~ReceivedMessage() {
    // An external buffer belongs to the in-process link, whose release
    // routine hands it back before the last reference goes; it is never ours
    // to free.
    if (external == 0) std::free(data);
}

void ReceivedMessage::AddRef() noexcept {
    refCount.fetch_add(1, std::memory_order_relaxed);
}

void ReceivedMessage::Release() noexcept {
    // acq_rel: the destroying thread must see every write that other holders
    // made before they let go.
    if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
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

MessageQueue::MessageQueue() noexcept = default;

namespace {

void ClearNodes(MessageQueue& queue) {
    while (MessageNode* node = queue.head) {
        queue.head = node->next;
        delete node;  // releases the node's reference
    }
    queue.tail = nullptr;
    queue.count = 0;
}

}  // namespace

// Nobody else can reach a queue that is being destroyed: no lock.
MessageQueue::~MessageQueue() { ClearNodes(*this); }

int Push(MessageQueue& queue, const MessageRef& message) {
    assert(queue.lock.heldByThisThread());
    auto* node = new (std::nothrow) MessageNode{message, nullptr};
    // Without a node the message is not queued; the caller's reference is
    // untouched, and the message goes when the caller lets go of it.
    if (node == nullptr) return 0;
    if (queue.tail != nullptr) {
        queue.tail->next = node;
    } else {
        queue.head = node;
    }
    queue.tail = node;
    ++queue.count;
    return 1;
}

int PushLocked(MessageQueue& queue, const MessageRef& message) {
    auto guard = queue.lock.lock();
    return Push(queue, message);
}

int Pop(MessageQueue& queue, MessageRef& holder) {
    assert(queue.lock.heldByThisThread());
    if (queue.count == 0) return 0;
    MessageNode* node = queue.head;
    // The node's reference passes to the holder, which lets its old message go.
    holder = std::move(node->message);
    queue.head = node->next;
    delete node;
    if (queue.head == nullptr) queue.tail = nullptr;
    --queue.count;
    return 1;
}

int Clear(MessageQueue& queue) {
    assert(queue.lock.heldByThisThread());
    ClearNodes(queue);
    return 1;
}

}  // namespace simlink
