// Message holders and their queue: reference counts through Push, Pop and Clear.
#include "message_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace simlink {
namespace {

// Counts its destructions, so that a test sees the moment a holder goes.
class CountedMessage : public ReceivedMessage {
public:
    CountedMessage(uint32_t id, int& destroyed)
        : ReceivedMessage(static_cast<uint8_t*>(std::malloc(16)), 16, id, 0), destroyed_(destroyed) {}
    ~CountedMessage() override { ++destroyed_; }

private:
    int& destroyed_;
};

class MessageQueueTest : public testing::Test {
protected:
    MessageRef Make(uint32_t id) { return MessageRef::Adopt(new CountedMessage(id, destroyed)); }

    int destroyed = 0;
    MessageQueue queue;
};

TEST_F(MessageQueueTest, PopFromOneMessageQueueHandsOverTheNodeReference) {
    MessageRef made = Make(1);
    MessageRef holder;
    auto guard = queue.lock.lock();
    ASSERT_EQ(Push(queue, made), 1);
    EXPECT_EQ(made->refCount.load(), 2);

    ASSERT_EQ(Pop(queue, holder), 1);
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.tail, nullptr);
    EXPECT_EQ(queue.count.load(), 0u);
    EXPECT_EQ(holder.get(), made.get());
    EXPECT_EQ(made->refCount.load(), 2);

    // Empty now: the holder keeps what it holds.
    EXPECT_EQ(Pop(queue, holder), 0);
    EXPECT_EQ(holder.get(), made.get());
    EXPECT_EQ(destroyed, 0);
}

TEST_F(MessageQueueTest, ReusedHolderReleasesItsMessageAtTheNextPop) {
    for (uint32_t id = 1; id <= 2; ++id) ASSERT_EQ(PushLocked(queue, Make(id)), 1);
    EXPECT_EQ(destroyed, 0);

    MessageRef holder;
    auto guard = queue.lock.lock();
    ASSERT_EQ(Pop(queue, holder), 1);
    EXPECT_EQ(holder->connectionId, 1u);
    EXPECT_EQ(holder->refCount.load(), 1);
    EXPECT_EQ(destroyed, 0);

    ASSERT_EQ(Pop(queue, holder), 1);
    EXPECT_EQ(destroyed, 1);  // the first, held by nothing else
    EXPECT_EQ(holder->connectionId, 2u);
    holder.reset();
    EXPECT_EQ(destroyed, 2);
}

TEST_F(MessageQueueTest, ClearSparesMessagesHeldElsewhere) {
    MessageRef kept = Make(2);
    {
        auto guard = queue.lock.lock();
        ASSERT_EQ(Push(queue, Make(1)), 1);
        ASSERT_EQ(Push(queue, kept), 1);
        ASSERT_EQ(Push(queue, Make(3)), 1);
        EXPECT_EQ(queue.count.load(), 3u);
        EXPECT_EQ(Clear(queue), 1);
    }
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.tail, nullptr);
    EXPECT_EQ(queue.count.load(), 0u);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(kept->refCount.load(), 1);
    EXPECT_NE(kept->data, nullptr);
}

// Assigning a reference releases the message held before, and only that:
// a variable given its own value while it holds the only reference keeps
// the message.
TEST_F(MessageQueueTest, AssignedReferenceReleasesOnlyTheOldMessage) {
    MessageRef first = Make(1);
    const MessageRef second = Make(2);
    const MessageRef& same = first;
    first = same;
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(first->refCount.load(), 1);

    first = second;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(second->refCount.load(), 2);
}

TEST_F(MessageQueueTest, QueueDestroyedWithMessagesReleasesThem) {
    {
        MessageQueue local;
        for (uint32_t id = 1; id <= 3; ++id) PushLocked(local, Make(id));
    }
    EXPECT_EQ(destroyed, 3);
}

// A message framed with the holder's headroom becomes one block: the holder
// at its start, the bytes behind it. The last release frees that block once,
// by its start; a free of the bytes' own address, which the heap never handed
// out, is what the heap-checked run (tools/wine-run) reports.
TEST_F(MessageQueueTest, HolderBuiltInTheHeadroomGoesWithItsBlock) {
    ReceiveBuffer receive;
    ASSERT_TRUE(AllocateReceiveBuffer(receive));
    MessageAssembly assembly;
    assembly.headroom = kHolderHeadroom;
    const uint8_t framed[] = {12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(receive.recvEnd, framed, sizeof framed);
    receive.recvEnd += sizeof framed;
    ASSERT_EQ(ExtractMessage(receive, assembly), FrameResult::Ready);
    uint8_t* const bytes = assembly.data;

    MessageRef made = MessageRef::Adopt(ReceivedMessage::AdoptAssembly(assembly, 7));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(made.get()), bytes - kHolderHeadroom);
    EXPECT_EQ(made->data, bytes);
    EXPECT_EQ(made->size, sizeof framed);
    EXPECT_EQ(made->connectionId, 7u);
    EXPECT_EQ(std::memcmp(made->data, framed, sizeof framed), 0);
    // The assembly forgets the block; the next message gets one of its own.
    EXPECT_EQ(assembly.data, nullptr);
    EXPECT_EQ(assembly.capacity, 0u);
    EXPECT_EQ(assembly.headroom, kHolderHeadroom);

    MessageRef holder;
    PushLocked(queue, made);
    made.reset();
    {
        auto guard = queue.lock.lock();
        ASSERT_EQ(Pop(queue, holder), 1);
    }
    EXPECT_EQ(holder->refCount.load(), 1);
    holder.reset();
    FreeAssembly(assembly);
    FreeReceiveBuffer(receive);
}

// Pushes from several threads: nothing lost, and each thread's messages come
// out in the order it pushed them.
TEST_F(MessageQueueTest, ConcurrentPushesKeepEachThreadsOrder) {
    constexpr uint32_t kThreads = 4, kEach = 2000;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                PushLocked(queue, MakeMessage(nullptr, i, t, 0));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::vector<uint32_t> next(kThreads, 0);
    MessageRef holder;
    auto guard = queue.lock.lock();
    EXPECT_EQ(queue.count.load(), kThreads * kEach);
    while (Pop(queue, holder) == 1) {
        ASSERT_LT(holder->connectionId, kThreads);
        EXPECT_EQ(holder->size, next[holder->connectionId]++);
    }
    EXPECT_EQ(next, std::vector<uint32_t>(kThreads, kEach));
}

}  // namespace
}  // namespace simlink
