// The send path on its own: which bytes each write is given, in which
// order, and what stays with it between writes. No I/O: the test plays the
// channel, taking each write's bytes and reporting how many were written.
#include "send_path.h"

#include "coalescing_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using simlink::kSendBatchBound;
using simlink::MessageRef;
using simlink::SendPath;
using simlink::WriteBytes;

using Bytes = std::vector<uint8_t>;

// `size` bytes that say which message they belong to and where they stand.
Bytes Numbered(uint32_t number, uint32_t size) {
    Bytes bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(number * 31 + i);
    return bytes;
}

MessageRef HolderOf(const Bytes& bytes) {
    return simlink::CopyMessage(bytes.data(), static_cast<uint32_t>(bytes.size()), 7);
}

// What the channel does with a message sent: into the open batch while a
// write is in flight, else queued as itself, and a write begun when none is.
WriteBytes Send(SendPath& path, const Bytes& bytes) {
    if (path.Append(bytes.data(), static_cast<uint32_t>(bytes.size()), 7)) return {};
    path.Queue(HolderOf(bytes));
    return path.writing() ? WriteBytes{} : path.Next();
}

Bytes Taken(WriteBytes write) { return Bytes(write.data, write.data + write.size); }

TEST(SendPath, QueuedMessagesLeaveTogetherWithinTheBound) {
    for (const test_support::CoalescingRow& row : test_support::CoalescingRows()) {
        SCOPED_TRACE(row.name);
        SendPath path;
        const Bytes first = Numbered(0, 16);
        WriteBytes write = Send(path, first);
        ASSERT_TRUE(write) << "the first message goes at once, alone";
        EXPECT_EQ(Taken(write), first);
        EXPECT_EQ(write.data, path.current().data);

        std::vector<Bytes> queued;
        for (uint32_t size : row.queued) {
            queued.push_back(Numbered(static_cast<uint32_t>(queued.size()) + 1, size));
            EXPECT_FALSE(Send(path, queued.back())) << "a write is in flight";
        }
        EXPECT_EQ(path.queuedHolders(), row.messagesPerWrite.size());

        size_t next = 0;
        for (size_t w = 0; w < row.messagesPerWrite.size(); ++w) {
            write = path.Continued(write.size);
            ASSERT_TRUE(write);
            Bytes expected;
            for (uint32_t m = 0; m < row.messagesPerWrite[w]; ++m, ++next)
                expected.insert(expected.end(), queued[next].begin(), queued[next].end());
            EXPECT_EQ(Taken(write), expected) << "write " << w + 1;
        }
        EXPECT_FALSE(path.Continued(write.size));
        EXPECT_FALSE(path.writing());
        EXPECT_EQ(path.current().data, nullptr);
        EXPECT_EQ(path.queuedHolders(), 0u);
    }
}

// A write that took part of its bytes is followed by the rest, the message
// it cut included, before anything queued meanwhile.
TEST(SendPath, AShortWriteIsFollowedByItsRest) {
    SendPath path;
    const Bytes first = Numbered(0, 100), second = Numbered(1, 30);
    WriteBytes write = Send(path, first);
    Send(path, second);
    for (uint32_t written : {40u, 1u}) {
        const uint8_t* before = write.data;
        write = path.Continued(written);
        ASSERT_TRUE(write);
        EXPECT_EQ(write.data, before + written);
    }
    EXPECT_EQ(Taken(write), Bytes(first.begin() + 41, first.end()));
    write = path.Continued(write.size);
    EXPECT_EQ(Taken(write), second);
}

// A batch's block, once its write has ended, takes the next batch: a steady
// flood gets its blocks from the spare, not the heap.
TEST(SendPath, ABatchBlockIsKeptForTheNextBatch) {
    SendPath path;
    WriteBytes write = Send(path, Numbered(0, 16));
    Send(path, Numbered(1, 20));
    write = path.Continued(write.size);  // the batch's write
    const uint8_t* block = write.data;
    EXPECT_FALSE(path.hasSpare());
    Send(path, Numbered(2, 24));  // a new batch, in a new block: the other is being written
    write = path.Continued(write.size);
    EXPECT_NE(write.data, block);
    EXPECT_TRUE(path.hasSpare()) << "the first batch's block, its write ended";
    Send(path, Numbered(3, 28));
    EXPECT_FALSE(path.hasSpare());
    write = path.Continued(write.size);
    EXPECT_EQ(write.data, block);
    EXPECT_EQ(Taken(write), Numbered(3, 28));
}

// A write that ends with nothing queued behind it leaves the send path idle:
// the batch blocks go back to the heap then, not at the end of the
// connection, and a flood that keeps the queue full keeps its spare.
TEST(SendPath, TheBatchBlocksGoBackWhenAWriteEndsWithNothingQueued) {
    SendPath path;
    WriteBytes write = Send(path, Numbered(0, 16));
    Send(path, Numbered(1, 20));
    write = path.Continued(write.size);  // the first batch's write
    Send(path, Numbered(2, 24));
    write = path.Continued(write.size);  // the second's; the first's block is the spare
    ASSERT_TRUE(path.hasSpare());
    Send(path, Numbered(3, 28));
    write = path.Continued(write.size);  // the third batch, in the spare: the flood goes on
    EXPECT_TRUE(path.hasSpare()) << "the second batch's block, its write ended with more queued";
    EXPECT_FALSE(path.Continued(write.size)) << "nothing queued";
    EXPECT_FALSE(path.hasSpare());
    EXPECT_EQ(path.current().data, nullptr);
}

// Nothing is appended while no write is in flight: a message then goes
// alone, at once, from its own bytes.
TEST(SendPath, NothingIsAppendedWithoutAWriteInFlight) {
    SendPath path;
    const Bytes bytes = Numbered(0, 16);
    EXPECT_FALSE(path.Append(bytes.data(), 16, 7));
    EXPECT_EQ(path.queuedHolders(), 0u);
    EXPECT_FALSE(path.Next());
}

// Cleared for a new connection: what was queued goes, and a write still in
// flight keeps its bytes (the system may still read them), no longer counted.
TEST(SendPath, ClearDropsTheQueueAndKeepsTheBytesOfTheWriteInFlight) {
    SendPath path;
    const Bytes first = Numbered(0, 40);
    const WriteBytes write = Send(path, first);
    Send(path, Numbered(1, 20));
    Send(path, Numbered(2, kSendBatchBound + 1));
    path.Clear();
    EXPECT_EQ(path.queuedHolders(), 0u);
    EXPECT_FALSE(path.writing());
    EXPECT_EQ(path.current().data, write.data);
    EXPECT_EQ(Taken(path.current()), first);
    EXPECT_FALSE(path.Next()) << "nothing queued is left to write";
    EXPECT_EQ(path.current().data, nullptr);
}

}  // namespace
