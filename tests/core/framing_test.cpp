// Receive framing: whole messages out of a stream read in arbitrary pieces.
#include "framing.h"

#include "case_name.h"
#include "framed_bytes.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include "allocation_faults.h"
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace simlink {
namespace {

using test_support::CaseName;
using Bytes = std::vector<uint8_t>;
using test_support::AppendU32;
using test_support::Join;

Bytes Message(uint32_t length, uint8_t tag) { return test_support::FramedMessage<Bytes>(length, tag); }

// Reads and extracts the way the channel does, and empties the assembly after
// each message the way the client's handler does.
class FramingTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(AllocateReceiveBuffer(receive)); }
    void TearDown() override {
        FreeAssembly(assembly);
        FreeReceiveBuffer(receive);
    }

    size_t Room() const {
        return static_cast<size_t>(receive.recvCapacity - (receive.recvEnd - receive.recvBuffer));
    }

    // One read of at most `count` bytes; returns how many the room took.
    size_t Read(const uint8_t* bytes, size_t count) {
        const size_t taken = std::min(count, Room());
        std::memcpy(receive.recvEnd, bytes, taken);
        receive.recvEnd += taken;
        return taken;
    }

    FrameResult Drain() {
        for (;;) {
            const FrameResult result = ExtractMessage(receive, assembly);
            EXPECT_LE(receive.recvBuffer, receive.recvNext);
            EXPECT_LE(receive.recvNext, receive.recvEnd);
            EXPECT_LE(receive.recvEnd, receive.recvBuffer + receive.recvCapacity);
            if (result != FrameResult::Ready) return result;
            if (assembly.data == nullptr) {
                ++paddingSkips;
                continue;
            }
            EXPECT_EQ(assembly.capacity, assembly.size);
            messages.emplace_back(assembly.data, assembly.data + assembly.size);
            std::free(assembly.data);
            assembly = MessageAssembly{};
        }
    }

    // Feeds the stream in reads of at most `piece` bytes until the framing
    // wants no more or the stream ends; the last result.
    FrameResult Feed(const Bytes& stream, size_t piece) {
        FrameResult result = FrameResult::NeedMore;
        for (size_t fed = 0; fed < stream.size() && result == FrameResult::NeedMore;) {
            if (Room() == 0) {
                ADD_FAILURE() << "no room left after NeedMore";
                break;
            }
            fed += Read(stream.data() + fed, std::min(piece, stream.size() - fed));
            result = Drain();
            capacities.push_back(receive.recvCapacity);
        }
        return result;
    }

    ReceiveBuffer receive;
    MessageAssembly assembly;
    std::vector<Bytes> messages;
    std::vector<int32_t> capacities;  // after each read
    int paddingSkips = 0;
};

TEST_F(FramingTest, TwoMessagesInOneReadComeOutInOrder) {
    const Bytes first = Message(12, 1), second = Message(300, 2);
    EXPECT_EQ(Feed(Join({first, second}), SIZE_MAX), FrameResult::NeedMore);
    EXPECT_EQ(messages, (std::vector<Bytes>{first, second}));
    EXPECT_EQ(receive.recvNext, receive.recvBuffer);
    EXPECT_EQ(receive.recvEnd, receive.recvBuffer);
}

TEST_F(FramingTest, MessageInSmallPiecesGrowsBufferInSteps) {
    receive.maxMessageSize = 10000;
    const Bytes big = Message(5000, 3), after = Message(100, 4);
    EXPECT_EQ(Feed(Join({big, after}), 100), FrameResult::NeedMore);
    EXPECT_EQ(messages, (std::vector<Bytes>{big, after}));

    std::vector<int32_t> steps;
    std::unique_copy(capacities.begin(), capacities.end(), std::back_inserter(steps));
    EXPECT_EQ(steps, (std::vector<int32_t>{2048, 4096, 6144}));
}

TEST_F(FramingTest, ReadEndingInsidePrefixNeedsMore) {
    const Bytes message = Message(40, 5);
    EXPECT_EQ(Read(message.data(), 2), 2u);
    EXPECT_EQ(Drain(), FrameResult::NeedMore);
    EXPECT_TRUE(messages.empty());
    Read(message.data() + 2, message.size() - 2);
    EXPECT_EQ(Drain(), FrameResult::NeedMore);
    EXPECT_EQ(messages, std::vector<Bytes>{message});
}

struct LengthCase {
    const char* name;
    uint32_t prefix;
    FrameResult result;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }


class FramingLengthTest : public FramingTest, public testing::WithParamInterface<LengthCase> {};

// After one good message, a prefix at the limit of 300 is taken, anything
// else shown here ends the stream there; a prefix above the limit allocates
// nothing for itself.
TEST_P(FramingLengthTest, PrefixAgainstLimit) {
    const LengthCase& c = GetParam();
    receive.maxMessageSize = 300;
    const Bytes good = Message(20, 6);
    Bytes next;
    AppendU32(next, c.prefix);
    next.resize(std::max<size_t>(c.prefix <= 300 ? c.prefix : 0, 12), 0x5A);

    EXPECT_EQ(Feed(Join({good, next}), SIZE_MAX), c.result);
    if (c.result == FrameResult::NeedMore) {
        EXPECT_EQ(messages, (std::vector<Bytes>{good, next}));
    } else {
        EXPECT_EQ(messages, std::vector<Bytes>{good});
        EXPECT_EQ(receive.recvNext - receive.recvBuffer, static_cast<ptrdiff_t>(good.size()));
    }
    if (c.result == FrameResult::TooLarge) {
        EXPECT_EQ(assembly.data, nullptr);
        EXPECT_EQ(receive.recvCapacity, kReceiveBufferStep);
    }
}

INSTANTIATE_TEST_SUITE_P(Prefixes, FramingLengthTest,
    testing::Values(LengthCase{"EqualToLimit", 300, FrameResult::NeedMore},
                    LengthCase{"AboveLimit", 301, FrameResult::TooLarge},
                    LengthCase{"Huge", 0xFFFFFFFF, FrameResult::TooLarge},
                    LengthCase{"One", 1, FrameResult::TooSmall},
                    LengthCase{"Two", 2, FrameResult::TooSmall},
                    LengthCase{"Three", 3, FrameResult::TooSmall}),
    CaseName<LengthCase>);

struct PaddingCase {
    const char* name;
    size_t zeros;
    size_t piece;
};
void PrintTo(const PaddingCase& c, std::ostream* os) { *os << c.name; }


class FramingPaddingTest : public FramingTest, public testing::WithParamInterface<PaddingCase> {};

TEST_P(FramingPaddingTest, ZerosBetweenMessagesAreSkipped) {
    const PaddingCase& c = GetParam();
    const Bytes first = Message(10, 7), second = Message(301, 8);  // low bytes not zero
    EXPECT_EQ(Feed(Join({first, Bytes(c.zeros, 0), second, Bytes(c.zeros, 0)}), c.piece),
              FrameResult::NeedMore);
    EXPECT_EQ(messages, (std::vector<Bytes>{first, second}));
    EXPECT_GE(paddingSkips, 2);
    EXPECT_EQ(receive.recvNext, receive.recvEnd);
}

INSTANTIATE_TEST_SUITE_P(Runs, FramingPaddingTest,
    testing::Values(PaddingCase{"FourInOneRead", 4, SIZE_MAX},
                    PaddingCase{"SevenInOneRead", 7, SIZE_MAX},
                    PaddingCase{"FourInPiecesOfThree", 4, 3},
                    PaddingCase{"LongerThanTheBuffer", 3000, 512}),
    CaseName<PaddingCase>);

// The run of zeros ends inside the first read: its last two zeros open the
// next read and are padding still, not the start of a length prefix.
TEST_F(FramingTest, PaddingCutByAReadIsStillPadding) {
    const Bytes first = Message(8, 14), second = Message(8, 15);
    const Bytes stream = Join({first, Bytes(6, 0), second});
    ASSERT_EQ(Read(stream.data(), 13), 13u);
    EXPECT_EQ(Drain(), FrameResult::NeedMore);
    Read(stream.data() + 13, stream.size() - 13);
    EXPECT_EQ(Drain(), FrameResult::NeedMore);
    EXPECT_EQ(messages, (std::vector<Bytes>{first, second}));
    EXPECT_EQ(receive.recvNext, receive.recvEnd);
}

// A connection that ended inside a run of padding leaves nothing of that run
// to the next one: its first message, of 256 bytes, has a length prefix that
// begins with a zero byte, which is the prefix's low byte, not more padding.
TEST_F(FramingTest, ResetEndsAPaddingRunLeftOpen) {
    const Bytes first = Message(8, 17), zeros(5, 0);
    Read(first.data(), first.size());
    Read(zeros.data(), zeros.size());
    EXPECT_EQ(Drain(), FrameResult::NeedMore);
    ASSERT_EQ(messages, std::vector<Bytes>{first});

    ResetReceiveBuffer(receive);
    messages.clear();
    const Bytes next = Message(256, 18);
    ASSERT_EQ(next[0], 0);
    EXPECT_EQ(Feed(next, SIZE_MAX), FrameResult::NeedMore);
    EXPECT_EQ(messages, std::vector<Bytes>{next});
}

// What a stream yields must not depend on where its reads end. Random valid
// streams (messages of 4 bytes up to a few KiB, runs of 4 or more zeros
// between some of them) are read in random pieces down to single bytes, cut
// anywhere: inside padding, inside prefixes, inside bodies.
TEST_F(FramingTest, MessagesDoNotDependOnWhereReadsEnd) {
    receive.maxMessageSize = 6000;
    uint32_t random = 0x9E3779B9;
    auto next = [&random](uint32_t below) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        return random % below;
    };
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        Bytes stream;
        std::vector<Bytes> sent;
        bool afterPadding = false;
        for (int item = 0, items = 1 + static_cast<int>(next(30)); item < items; ++item) {
            if (next(3) == 0) {
                stream.resize(stream.size() + 4 + next(next(4) == 0 ? 3000 : 12), 0);
                afterPadding = true;
                continue;
            }
            uint32_t length = 4 + next(next(5) == 0 ? 5996 : 60);
            // Padding ends at the first non-zero byte, the next prefix's low byte.
            if (afterPadding && (length & 0xFF) == 0) ++length;
            sent.push_back(Message(length, static_cast<uint8_t>(next(256))));
            stream.insert(stream.end(), sent.back().begin(), sent.back().end());
            afterPadding = false;
        }

        messages.clear();
        ResetReceiveBuffer(receive);
        const uint32_t largest = next(4) == 0 ? 1 : 1 + next(next(2) == 0 ? 8 : 700);
        for (size_t fed = 0; fed < stream.size();) {
            ASSERT_GT(Room(), 0u);
            fed += Read(stream.data() + fed, std::min<size_t>(1 + next(largest), stream.size() - fed));
            ASSERT_EQ(Drain(), FrameResult::NeedMore) << "round " << round << " at byte " << fed;
        }
        EXPECT_EQ(messages, sent) << "round " << round;
        EXPECT_EQ(receive.recvNext, receive.recvEnd);
    }
}

// A full buffer is left in place when the next message is already whole, and
// its remainder moved to the front when it is not.
TEST_F(FramingTest, FullBufferMovesOnlyAnIncompleteRemainder) {
    receive.maxMessageSize = 4096;
    const Bytes whole = Join({Message(1024, 9), Message(1024, 10)});
    ASSERT_EQ(Read(whole.data(), whole.size()), 2048u);
    EXPECT_EQ(ExtractMessage(receive, assembly), FrameResult::Ready);
    EXPECT_EQ(receive.recvNext, receive.recvBuffer + 1024);
    EXPECT_EQ(receive.recvEnd, receive.recvBuffer + 2048);
    FreeAssembly(assembly);
    ResetReceiveBuffer(receive);

    const Bytes cut = Join({Message(1000, 11), Message(2000, 12)});
    ASSERT_EQ(Read(cut.data(), cut.size()), 2048u);
    EXPECT_EQ(ExtractMessage(receive, assembly), FrameResult::Ready);
    EXPECT_EQ(receive.recvNext, receive.recvBuffer);
    EXPECT_EQ(receive.recvEnd, receive.recvBuffer + 1048);
    EXPECT_EQ(receive.recvCapacity, 2048);
}

// A request of nearly 4 GiB does not fail by itself everywhere: Windows heaps
// reserve lazily and Wine's sit on Linux's overcommitting memory. Under
// Windows this program's allocations can be made to fail on purpose
// (allocation_faults.h); a native sanitizer build is told to let it fail
// instead (allocator_may_return_null).
#if defined(_WIN32)
#define FRAMING_ALLOCATION_CAN_FAIL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FRAMING_ALLOCATION_CAN_FAIL 1
#endif
#endif

TEST_F(FramingTest, NoMemoryForTheAssemblyIsReported) {
#ifndef FRAMING_ALLOCATION_CAN_FAIL
    GTEST_SKIP() << "no allocator here that can be made to fail";
#else
    constexpr uint32_t kLength = 0xFFFFFFF0;
#if defined(_WIN32)
    test_support::ScopedAllocationFault noMemory({test_support::AllocationCall::Malloc, kLength});
    ASSERT_TRUE(noMemory.armed());
#endif
    receive.maxMessageSize = 0xFFFFFFFF;
    Bytes prefix;
    AppendU32(prefix, kLength);
    EXPECT_EQ(Feed(prefix, SIZE_MAX), FrameResult::NoMemory);
    EXPECT_EQ(assembly.data, nullptr);
    EXPECT_EQ(assembly.capacity, 0u);
    EXPECT_EQ(receive.recvEnd - receive.recvNext, 4);
#if defined(_WIN32)
    EXPECT_EQ(test_support::FailedAllocations(), 1);
#endif
#endif
}

#if defined(_WIN32)
// The buffer that one incomplete message fills cannot grow: the stream ends
// with NoMemory, not with a read into a buffer that has no room, and the
// bytes held stay as they were (realloc keeps the old block).
TEST_F(FramingTest, NoMemoryToGrowTheBufferIsReported) {
    test_support::ScopedAllocationFault noMemory({test_support::AllocationCall::Realloc, 4096});
    ASSERT_TRUE(noMemory.armed());
    receive.maxMessageSize = 10000;
    const Bytes big = Message(5000, 16);
    EXPECT_EQ(Feed(big, SIZE_MAX), FrameResult::NoMemory);
    EXPECT_EQ(test_support::FailedAllocations(), 1);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(receive.recvCapacity, 2048);
    EXPECT_EQ(receive.recvNext, receive.recvBuffer);
    ASSERT_EQ(receive.recvEnd, receive.recvBuffer + 2048);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 2048, receive.recvBuffer));
}
#endif

// The receive buffer's largest size, written out: a wrong kReceiveBufferLimit must fail here.
constexpr uint32_t kOneMiB = 1048576;

struct LimitCase {
    const char* name;
    uint32_t length;
    FrameResult result;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }


class FramingLimitTest : public FramingTest, public testing::WithParamInterface<LimitCase> {};

// With a limit above 1 MiB, a message that fits the largest buffer exactly is
// handed over; one byte more cannot be assembled: the assembly's buffer is
// released and the stream ends with TooLarge, never a retry of the same bytes.
TEST_P(FramingLimitTest, LargestBuffer) {
    const LimitCase& c = GetParam();
    receive.maxMessageSize = 2 * kOneMiB;
    const Bytes message = Message(c.length, 13);
    EXPECT_EQ(Feed(message, SIZE_MAX), c.result);
    EXPECT_EQ(receive.recvCapacity, static_cast<int32_t>(kOneMiB));
    if (c.result == FrameResult::NeedMore) {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0] == message);
    } else {
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(assembly.data, nullptr);
        EXPECT_EQ(assembly.capacity, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FramingLimitTest,
    testing::Values(LimitCase{"FitsExactly", kOneMiB, FrameResult::NeedMore},
                    LimitCase{"OneByteMore", kOneMiB + 1, FrameResult::TooLarge}),
    CaseName<LimitCase>);

}  // namespace
}  // namespace simlink

#ifdef FRAMING_ALLOCATION_CAN_FAIL
// Failed allocations return null instead of aborting; nothing in these tests
// asks for more than a few MiB otherwise.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}
#endif
