// Fuzz target for the receive framing. The input describes a stream (messages
// of random lengths and bodies, runs of zero padding, at most one bad length,
// the accepted maximum) and how reads cut it. The stream is fed to
// ExtractMessage the way the channel does: each read writes at recvEnd at most
// the room left, then ExtractMessage runs until it stops giving Ready, and the
// assembly is emptied after every message as the client's handler does.
//
// Checked: exactly the whole messages of the stream come out, in order and
// byte for byte; padding never yields a message and is skipped up to the next
// message; a bad length, or a message too long for the largest buffer, ends
// the stream with TooSmall or TooLarge at its position; the receive buffer
// invariants hold after every call and the buffer never exceeds 1 MiB.
//
// Reads are cut anywhere, inside padding and inside prefixes too: what a
// stream yields must not depend on where its reads end.
#include "framing.h"

#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace simlink;

namespace {

constexpr uint32_t kLongestMessage = kReceiveBufferLimit + 4096;

struct Span {
    size_t begin;
    size_t end;
};

struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<Span> messages;
    std::vector<Span> padding;
    bool hasStop = false;  // a bad length, or a message longer than 1 MiB
    size_t stopAt = 0;
    FrameResult stopResult = FrameResult::Ready;
    bool stopIsLongMessage = false;
    uint32_t maxMessageSize = 0;
};

void AppendU32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t NextRandom(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

Stream BuildStream(FuzzedDataProvider& input) {
    Stream stream;
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: stream.maxMessageSize = input.ConsumeIntegralInRange<uint32_t>(4, 300); break;
    case 1: stream.maxMessageSize = input.ConsumeIntegralInRange<uint32_t>(4, 8192); break;
    case 2:
        stream.maxMessageSize =
            input.ConsumeIntegralInRange<uint32_t>(kReceiveBufferLimit - 64, kLongestMessage);
        break;
    default: stream.maxMessageSize = UINT32_MAX; break;
    }
    uint32_t random = input.ConsumeIntegral<uint32_t>() | 1;
    const uint32_t longest = std::min(stream.maxMessageSize, kLongestMessage);
    int bigMessages = 0;
    bool afterPadding = false;

    const int items = input.ConsumeIntegralInRange<int>(0, 48);
    for (int item = 0; item < items && !stream.hasStop; ++item) {
        const int choice = input.ConsumeIntegralInRange<int>(0, 16);
        if (choice == 14 || choice == 15) {
            const size_t run = input.ConsumeIntegralInRange<size_t>(4, choice == 14 ? 64 : 5000);
            const size_t begin = stream.bytes.size();
            stream.bytes.resize(begin + run, 0);
            if (afterPadding) {
                stream.padding.back().end = stream.bytes.size();
            } else {
                stream.padding.push_back({begin, stream.bytes.size()});
            }
            afterPadding = true;
            continue;
        }
        if (choice == 16) {
            uint32_t prefix;
            if (input.ConsumeBool() || stream.maxMessageSize == UINT32_MAX) {
                prefix = input.ConsumeIntegralInRange<uint32_t>(1, 3);
                stream.stopResult = FrameResult::TooSmall;
            } else {
                prefix = input.ConsumeIntegralInRange<uint32_t>(stream.maxMessageSize + 1, UINT32_MAX);
                if ((prefix & 0xFF) == 0) prefix |= 1;  // the skip stops at its low byte
                stream.stopResult = FrameResult::TooLarge;
            }
            stream.hasStop = true;
            stream.stopAt = stream.bytes.size();
            AppendU32(stream.bytes, prefix);
            const size_t tail = input.ConsumeIntegralInRange<size_t>(0, 16);
            for (size_t i = 0; i < tail; ++i) stream.bytes.push_back(static_cast<uint8_t>(NextRandom(random)));
            break;
        }

        uint32_t cap = 600;
        if (choice >= 10 && choice <= 12) cap = 7000;
        // Messages near 1 MiB are slow to feed (the buffer grows 512 times),
        // so at most one per stream.
        if (choice == 13 && bigMessages == 0 && input.ConsumeIntegralInRange<int>(0, 255) == 0) {
            cap = kLongestMessage;
            ++bigMessages;
        }
        uint32_t length = input.ConsumeIntegralInRange<uint32_t>(4, std::max<uint32_t>(4, std::min(cap, longest)));
        // After padding the first non-zero byte starts the message.
        if (afterPadding && (length & 0xFF) == 0) --length;
        const size_t begin = stream.bytes.size();
        AppendU32(stream.bytes, length);
        const bool zeroBody = input.ConsumeIntegralInRange<int>(0, 7) == 0;
        for (uint32_t i = 4; i < length; ++i) {
            stream.bytes.push_back(zeroBody ? 0 : static_cast<uint8_t>(NextRandom(random)));
        }
        afterPadding = false;
        if (length > static_cast<uint32_t>(kReceiveBufferLimit)) {
            stream.hasStop = true;
            stream.stopAt = begin;
            stream.stopResult = FrameResult::TooLarge;
            stream.stopIsLongMessage = true;
        } else {
            stream.messages.push_back({begin, stream.bytes.size()});
        }
    }
    return stream;
}

// The padding run holding position, if any.
const Span* RunAt(const Stream& stream, size_t position) {
    auto it = std::upper_bound(stream.padding.begin(), stream.padding.end(), position,
                               [](size_t p, const Span& run) { return p < run.begin; });
    if (it == stream.padding.begin()) return nullptr;
    --it;
    return position < it->end ? &*it : nullptr;
}

void CheckInvariants(const ReceiveBuffer& receive, int32_t& lastCapacity) {
    CHECK(receive.recvBuffer != nullptr);
    CHECK(receive.recvBuffer <= receive.recvNext);
    CHECK(receive.recvNext <= receive.recvEnd);
    CHECK(receive.recvEnd <= receive.recvBuffer + receive.recvCapacity);
    CHECK(receive.recvCapacity <= kReceiveBufferLimit);
    CHECK(receive.recvCapacity % kReceiveBufferStep == 0);
    CHECK(receive.recvCapacity >= lastCapacity);
    lastCapacity = receive.recvCapacity;
}

void RunStream(const Stream& stream, FuzzedDataProvider& input) {
    ReceiveBuffer receive;
    receive.maxMessageSize = stream.maxMessageSize;
    CHECK(AllocateReceiveBuffer(receive));
    MessageAssembly assembly;
    int32_t lastCapacity = receive.recvCapacity;
    size_t fed = 0;
    size_t nextMessage = 0;
    const size_t total = stream.bytes.size();

    for (;;) {
        // One read, the way the channel posts it.
        const size_t room = static_cast<size_t>(receive.recvCapacity - (receive.recvEnd - receive.recvBuffer));
        CHECK(room > 0);
        if (fed == total) break;
        size_t wish = SIZE_MAX;
        if (input.remaining_bytes() > 0) {
            const uint8_t pick = input.ConsumeIntegral<uint8_t>();
            if (pick < 128) {
                wish = pick % 16 + 1;
            } else if (pick < 224) {
                wish = static_cast<size_t>(pick - 128) * 40 + 1;
            }
        }
        const size_t cut = fed + std::min({wish, room, total - fed});
        std::memcpy(receive.recvEnd, stream.bytes.data() + fed, cut - fed);
        receive.recvEnd += cut - fed;
        fed = cut;

        for (;;) {
            const size_t before = fed - static_cast<size_t>(receive.recvEnd - receive.recvNext);
            const FrameResult result = ExtractMessage(receive, assembly);
            CheckInvariants(receive, lastCapacity);
            const size_t after = fed - static_cast<size_t>(receive.recvEnd - receive.recvNext);

            if (result == FrameResult::Ready && assembly.data == nullptr) {
                // Padding: skipped from inside a run up to its end or the bytes held.
                CHECK(assembly.size == 0 && assembly.capacity == 0);
                const Span* run = RunAt(stream, before);
                CHECK(run != nullptr);
                CHECK(after == std::min(run->end, fed));
                continue;
            }
            if (result == FrameResult::Ready) {
                CHECK(nextMessage < stream.messages.size());
                const Span& expected = stream.messages[nextMessage++];
                const size_t length = expected.end - expected.begin;
                CHECK(before == expected.begin);
                CHECK(after == expected.end);
                CHECK(assembly.size == length);
                CHECK(assembly.capacity == length);
                CHECK(std::memcmp(assembly.data, stream.bytes.data() + expected.begin, length) == 0);
                // The client's handler takes the data over and empties the record.
                std::free(assembly.data);
                assembly = MessageAssembly{};
                continue;
            }
            if (result == FrameResult::NeedMore) break;

            CHECK(result != FrameResult::NoMemory);
            CHECK(stream.hasStop);
            CHECK(result == stream.stopResult);
            CHECK(nextMessage == stream.messages.size());
            CHECK(before == stream.stopAt);
            if (stream.stopIsLongMessage) {
                // Given up with the buffer full at its limit: nothing of it is
                // left in the assembly to be handed over.
                CHECK(receive.recvCapacity == kReceiveBufferLimit);
                CHECK(assembly.data == nullptr && assembly.size == 0 && assembly.capacity == 0);
            }
            FreeAssembly(assembly);
            FreeReceiveBuffer(receive);
            return;
        }
    }

    CHECK(!stream.hasStop);
    CHECK(nextMessage == stream.messages.size());
    FreeAssembly(assembly);
    FreeReceiveBuffer(receive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const Stream stream = BuildStream(input);
    RunStream(stream, input);
    return 0;
}
