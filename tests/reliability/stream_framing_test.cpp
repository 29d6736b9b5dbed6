// Receive framing through a real pipe, under stress: long random streams cut
// into random pieces, and hostile bytes as the server's whole reply. The
// server is a pipe of the test's own (the host's scripts hold every step in
// memory; these streams are made as they are written).
#include "framed_bytes.h"
#include "raw_pipe_server.h"
#include "reliability_support.h"

#include "channel.h"
#include "client.h"
#include "dispatch.h"
#include "framing.h"
#include "os_calls.h"
#include <simlink/simlink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using simlink::ChannelFailure;
using simlink::SimLinkClient;

// The test's own byte buffers live outside the heaps, in pages of their own,
// so that the largest heap block is always the client's (see HostileReply).
template <typename T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <typename U>
    PageAllocator(const PageAllocator<U>&) {}
    T* allocate(size_t n) {
        void* p = ::VirtualAlloc(nullptr, n * sizeof(T), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { ::VirtualFree(p, 0, MEM_RELEASE); }
    template <typename U>
    bool operator==(const PageAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const PageAllocator<U>&) const { return false; }
};
using Bytes = std::vector<uint8_t, PageAllocator<uint8_t>>;
using test_support::AppendU32;
using test_support::Join;

uint64_t Mix(uint64_t x) {  // splitmix64: a good spread from any counter
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void PutU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t GetU32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// A client on the test's pipe, as one attempt of the open sequence makes it,
// notifying `event`; null when it did not connect.
SimLinkClient* ConnectTo(const RawPipeServer& server, uint32_t maxReceiveSize, HANDLE event) {
    SimLinkClient* client = SimLinkClient::Create(simlink::ChannelTransport::Pipe);
    if (client == nullptr) return nullptr;
    simlink::StoreNotifyTargets(client, nullptr, nullptr, 0, event);
    if (!client->Connect(0, L".", server.name().c_str(), maxReceiveSize, false)) {
        simlink::ShutdownClient(client);
        return nullptr;
    }
    return client;
}

// ---- a long valid stream ----

// Message i of a stream, from the seed alone, so that the writer and the
// checker agree without sharing state: 12 bytes to 40 KiB, spread evenly
// over the orders of magnitude, some after a run of zero padding.
struct StreamPlan {
    uint64_t seed;
    uint64_t count;

    static constexpr uint32_t kSmallest = 12;
    static constexpr uint32_t kLargest = 40 * 1024;

    uint64_t Draw(uint64_t i, uint64_t what) const { return Mix(seed ^ Mix(i * 8 + what)); }

    // Zero bytes before message i: none, or a run of 4 or more.
    uint32_t PaddingBefore(uint64_t i) const {
        const uint64_t r = Draw(i, 0);
        if (r % 8 != 0) return 0;
        return 4 + static_cast<uint32_t>((r >> 8) % ((r >> 40) % 16 == 0 ? 5000 : 60));
    }

    uint32_t Size(uint64_t i) const {
        const double unit = static_cast<double>(Draw(i, 1) >> 11) / 9007199254740992.0;
        auto size = static_cast<uint32_t>(kSmallest * std::pow(double(kLargest) / kSmallest, unit));
        size = std::clamp(size, kSmallest, kLargest);
        // A run of padding ends at the first non-zero byte, which must be the
        // low byte of the next length prefix.
        if (PaddingBefore(i) != 0 && (size & 0xFF) == 0) --size;
        return size;
    }

    // Prefix, the index where the header's version would be, a kind word,
    // then a body that differs from message to message.
    void Fill(uint64_t i, uint32_t size, uint8_t* out) const {
        PutU32(out, size);
        PutU32(out + 4, static_cast<uint32_t>(i));
        PutU32(out + 8, 0x5A000000u | static_cast<uint32_t>(i & 0xFFFF));
        const uint64_t body = Draw(i, 2);
        for (uint32_t j = 12; j < size; ++j)
            out[j] = static_cast<uint8_t>((body >> ((j % 8) * 8)) + j * 0x9Du);
    }
};

// The stream's bytes in order: padding, message, padding, message, ...,
// then a last run of padding and a length prefix of 2, which ends the stream
// the same way whatever the timing of the server's close after it.
class StreamSource {
public:
    explicit StreamSource(const StreamPlan& plan) : plan_(plan), item_(kLargestItem) {}

    // Up to `want` next bytes into `out`; 0 at the end.
    size_t Next(uint8_t* out, size_t want) {
        size_t given = 0;
        while (given < want) {
            if (offset_ == length_ && !Refill()) break;
            const size_t n = std::min(want - given, length_ - offset_);
            std::memcpy(out + given, item_.data() + offset_, n);
            offset_ += n;
            given += n;
        }
        return given;
    }
    uint64_t paddingRuns() const { return paddingRuns_; }
    uint64_t bytes() const { return bytes_; }

private:
    static constexpr size_t kLargestItem = 5064 + StreamPlan::kLargest;

    bool Refill() {
        if (next_ > plan_.count) return false;
        offset_ = 0;
        if (next_ == plan_.count) {
            length_ = 11;
            std::memset(item_.data(), 0, length_);
            item_[7] = 2;
        } else {
            const uint32_t padding = plan_.PaddingBefore(next_);
            const uint32_t size = plan_.Size(next_);
            std::memset(item_.data(), 0, padding);
            plan_.Fill(next_, size, item_.data() + padding);
            length_ = padding + size;
            paddingRuns_ += padding != 0;
        }
        bytes_ += length_;
        ++next_;
        return true;
    }

    const StreamPlan& plan_;
    Bytes item_;
    size_t length_ = 0;
    size_t offset_ = 0;
    uint64_t next_ = 0;
    uint64_t paddingRuns_ = 0;
    uint64_t bytes_ = 0;
};

// Piece sizes, a quarter each of 1 to 4 bytes, up to 64, up to 4 KiB and up
// to 64 KiB: cuts fall inside prefixes, padding and bodies alike.
size_t PieceSize(uint64_t r) {
    static constexpr size_t kLimits[] = {4, 64, 4096, 65536};
    return 1 + static_cast<size_t>((r >> 2) % kLimits[r % 4]);
}

// What dispatch handed over, checked against the plan as it comes.
struct StreamCheck {
    const StreamPlan* plan = nullptr;
    uint64_t next = 0;  // index of the message expected next
    uint64_t wrong = 0;
    std::string firstWrong;
    Bytes expected = Bytes(StreamPlan::kLargest);

    static void Callback(const void* message, uint32_t size, void* context) {
        auto& check = *static_cast<StreamCheck*>(context);
        const auto* bytes = static_cast<const uint8_t*>(message);
        std::string fault;
        if (check.next >= check.plan->count) {
            fault = "a message beyond the last one sent";
        } else {
            const uint32_t want = check.plan->Size(check.next);
            check.plan->Fill(check.next, want, check.expected.data());
            if (size != want)
                fault = "size " + std::to_string(size) + ", sent " + std::to_string(want);
            else if (std::memcmp(bytes, check.expected.data(), size) != 0)
                fault = "the bytes differ";
        }
        if (!fault.empty() && check.wrong++ == 0) {
            check.firstWrong = "message " + std::to_string(check.next) + ": " + fault +
                               (size >= 8 ? " (it carries index " + std::to_string(GetU32(bytes + 4)) + ")"
                                          : std::string());
        }
        ++check.next;
    }
};

std::atomic<uint64_t> pipeReads{0};
BOOL WINAPI CountingReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    ++pipeReads;
    return ::ReadFile(file, buffer, size, read, overlapped);
}

struct StreamFigures {
    uint64_t bytes = 0, pieces = 0, singleBytePieces = 0, paddingRuns = 0, reads = 0;
    double seconds = 0;
};

// Writes the plan's stream in random pieces from a thread of its own while
// this thread dispatches and checks.
void RunStream(const StreamPlan& plan, StreamFigures* figures) {
    RawPipeServer server(L"stream");
    ASSERT_TRUE(server.Listen());
    Dispatcher owner;
    pipeReads = 0;
    simlink::osCalls.readFile = &CountingReadFile;
    SimLinkClient* client = ConnectTo(server, simlink::kRequestAreaCapacity, owner.event());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(server.WaitForClient());

    const auto start = std::chrono::steady_clock::now();
    StreamSource source(plan);
    std::atomic<bool> written{false};
    StreamFigures local;
    std::thread writer([&] {
        Bytes piece(65536);
        for (uint64_t n = 0;; ++n) {
            const size_t got = source.Next(piece.data(), PieceSize(Mix(plan.seed + 0x51ED + n)));
            if (got == 0) break;
            if (!server.Write(piece.data(), got)) return;
            ++local.pieces;
            local.singleBytePieces += got == 1;
        }
        written = true;
        server.Close();
    });

    StreamCheck check;
    check.plan = &plan;
    const auto bound = 60s + std::chrono::milliseconds(plan.count * 2);
    const HRESULT last = owner.DispatchUntil(client, &StreamCheck::Callback, &check,
                                             [](HRESULT r) { return r != S_OK; }, bound);
    writer.join();
    local.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    local.bytes = source.bytes();
    local.paddingRuns = source.paddingRuns();
    local.reads = pipeReads.load();

    EXPECT_TRUE(written.load()) << "the pipe stopped taking the stream";
    EXPECT_TRUE(owner.satisfied()) << "the stream's end never reached dispatch";
    EXPECT_EQ(check.wrong, 0u) << check.firstWrong;
    EXPECT_EQ(check.next, plan.count) << "messages dispatched";
    // Everything was handed over before the stream's bad end was reported.
    EXPECT_EQ(last, static_cast<HRESULT>(simlink::kCodeAbort));
    EXPECT_EQ(client->failureKind.load(), ChannelFailure::MessageTooSmall);
    EXPECT_EQ(simlink::ClientClose(client), S_OK);
    simlink::osCalls = simlink::DefaultOsCalls();
    ExpectNoClientLeft();
    if (figures) *figures = local;
}

class StreamFraming : public ReliabilityTest {
protected:
    void TearDown() override {
        simlink::osCalls = simlink::DefaultOsCalls();
        ReliabilityTest::TearDown();
    }
};

// Every message once, whole and in order, whatever the pieces and wherever
// the reads end; the process's handles and heap come back afterwards.
TEST_F(StreamFraming, RandomMessagesInRandomPiecesArriveWholeAndInOrder) {
    const uint64_t count = CiOrSoak<uint64_t>(20000, 1000000);
    ASSERT_NO_FATAL_FAILURE(RunStream(StreamPlan{0xC0FFEE, 200}, nullptr));  // warm-up
    const Census before = QuietCensus();
    StreamFigures figures;
    ASSERT_NO_FATAL_FAILURE(RunStream(StreamPlan{0x5EED5EED, count}, &figures));
    ExpectCensusBack(before, QuietCensus(), "after the stream", kExactAllowance);

    ReportFigure("messages", static_cast<double>(count), "");
    ReportFigure("stream bytes", static_cast<double>(figures.bytes), "B");
    ReportFigure("padding runs", static_cast<double>(figures.paddingRuns), "");
    ReportFigure("pieces written", static_cast<double>(figures.pieces), "");
    ReportFigure("single-byte pieces", static_cast<double>(figures.singleBytePieces), "");
    ReportFigure("client reads", static_cast<double>(figures.reads), "");
    ReportFigure("stream time", figures.seconds, "s");
    ReportFigure("stream rate", static_cast<double>(figures.bytes) / figures.seconds / 1e6, "MB/s");
}

// ---- hostile replies ----

// What a stream must yield, worked out on the whole stream at once, without
// any read boundary: the messages handed to dispatch and how the channel
// fails. A stream that ends without a failure leaves `failed` false and says
// what it ended in.
struct Outcome {
    std::vector<Bytes> dispatched;  // whole messages of 12 bytes or more
    bool failed = false;
    ChannelFailure kind = ChannelFailure::None;
    uint32_t code = 0;
    uint32_t heldLength = 0;  // an incomplete message at the end: its length
    uint32_t missing = 0;     // and the bytes it still lacks
};

Outcome Expect(const Bytes& stream, uint32_t maxReceiveSize) {
    Outcome outcome;
    auto fail = [&](ChannelFailure kind) {
        outcome.failed = true;
        outcome.kind = kind;
        outcome.code = simlink::kCodeAbort;
        return outcome;
    };
    size_t at = 0;
    while (stream.size() - at >= 4) {
        const uint32_t length = GetU32(stream.data() + at);
        if (length > maxReceiveSize) return fail(ChannelFailure::MessageTooLarge);
        if (length >= 1 && length <= 3) return fail(ChannelFailure::MessageTooSmall);
        if (length == 0) {  // padding, up to the first non-zero byte
            while (at < stream.size() && stream[at] == 0) ++at;
            continue;
        }
        if (stream.size() - at < length) {
            outcome.heldLength = length;
            outcome.missing = static_cast<uint32_t>(length - (stream.size() - at));
            break;
        }
        if (length >= 12) outcome.dispatched.emplace_back(stream.begin() + at, stream.begin() + at + length);
        at += length;
    }
    return outcome;
}

Bytes MessageOf(uint32_t length, uint8_t tag) { return test_support::FramedMessage<Bytes>(length, tag); }

// Far above every block this process holds on its own, and below the
// receive buffer's largest size, so that a message at the limit can be held.
constexpr uint32_t kHostileMax = 1000000;
// What a region adds to the bytes it was asked for: its header and the
// rounding to the allocation granularity.
constexpr int64_t kRegionSlack = 65536;

// Random items that look almost like a stream: messages, messages shorter
// than a header, runs of zeros of any length (fewer than four merge into the
// next prefix), stray bytes and, now and then, an impossible length.
Bytes RandomHostileStream(uint64_t seed) {
    Bytes stream;
    for (uint64_t n = 0, items = 4 + Mix(seed) % 40; n < items; ++n) {
        const uint64_t r = Mix(seed * 977 + n);
        const auto tag = static_cast<uint8_t>(r >> 20);
        switch (r % 7) {
        case 0:
        case 1: stream = Join({stream, MessageOf(12 + static_cast<uint32_t>((r >> 8) % 3000), tag)}); break;
        case 2: stream = Join({stream, MessageOf(4 + static_cast<uint32_t>((r >> 8) % 8), tag)}); break;
        case 3: stream.resize(stream.size() + 1 + (r >> 8) % 9, 0); break;
        case 4:
            for (uint64_t k = 0, stray = 1 + (r >> 8) % 6; k < stray; ++k)
                stream.push_back(static_cast<uint8_t>(Mix(r + k)));
            break;
        case 5:
            if ((r >> 8) % 4 == 0) AppendU32(stream, static_cast<uint32_t>(Mix(r)) | 0x80000000u);
            break;
        case 6:
            if ((r >> 8) % 4 == 0) AppendU32(stream, 1 + static_cast<uint32_t>((r >> 12) % 3));
            break;
        }
    }
    return stream;
}

const Bytes kLead = Join({MessageOf(12, 1), MessageOf(300, 2)});

Bytes WithLead(std::initializer_list<Bytes> tail) {
    Bytes all = kLead;
    for (const Bytes& part : tail) all.insert(all.end(), part.begin(), part.end());
    return all;
}
Bytes FirstHalf(const Bytes& bytes) { return Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2); }
Bytes Prefix(uint32_t length) {
    Bytes bytes;
    AppendU32(bytes, length);
    return bytes;
}

struct HostileCase {
    const char* name;
    Bytes (*bytes)();  // null: random streams
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

const HostileCase kHostileCases[] = {
    {"LengthAllOnes", [] { return WithLead({Prefix(0xFFFFFFFF), MessageOf(40, 3)}); }},
    {"LengthSignBit", [] { return WithLead({Prefix(0x80000000), MessageOf(40, 3)}); }},
    {"LengthOneAboveTheLimit", [] { return WithLead({Prefix(kHostileMax + 1), Bytes(5000, 7)}); }},
    {"LengthAtTheLimitIsAccepted", [] { return WithLead({MessageOf(kHostileMax, 4), MessageOf(20, 5)}); }},
    {"LengthAtTheLimitHeldIncomplete", [] { return WithLead({FirstHalf(MessageOf(kHostileMax, 6))}); }},
    {"LengthOne", [] { return WithLead({Prefix(1), MessageOf(40, 3)}); }},
    {"LengthTwo", [] { return WithLead({Prefix(2), MessageOf(40, 3)}); }},
    {"LengthThree", [] { return WithLead({Prefix(3), MessageOf(40, 3)}); }},
    {"LengthsBelowAHeaderAreSkipped",
     [] { return WithLead({MessageOf(4, 8), MessageOf(7, 9), MessageOf(11, 10), MessageOf(12, 11)}); }},
    {"PaddingThenLengthTwo", [] { return WithLead({Bytes(9, 0), Prefix(2)}); }},
    {"RandomStreams", nullptr},
};

// One connection. The server writes `stream` in pieces, half of them of 1 to
// 7 bytes; a stream that does not fail by itself is then completed and ended
// with an impossible length, so that every case ends in a failure of the
// stream's own making, never in the timing of a close. While the client holds
// an incomplete message, no allocation may exceed the largest message the
// connection accepts (the receive buffer, which holds no more than that
// message, grows in steps well inside the region's slack).
void RunHostile(const Bytes& stream, const std::string& what) {
    SCOPED_TRACE(what);
    const Outcome first = Expect(stream, kHostileMax);
    Bytes ending;
    if (!first.failed) ending = Join({Bytes(first.missing, 0x11), Prefix(0xFFFFFFFF)});
    const Outcome outcome = Expect(Join({stream, ending}), kHostileMax);
    ASSERT_TRUE(outcome.failed);

    const AllocationWatch allocations;
    const int64_t baseline = allocations.Largest();
    ASSERT_GE(baseline, 0);
    ASSERT_LT(baseline, kHostileMax) << "a block this large would hide the client's";

    RawPipeServer server(L"hostile");
    ASSERT_TRUE(server.Listen());
    Dispatcher owner;
    SimLinkClient* client = ConnectTo(server, kHostileMax, owner.event());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(server.WaitForClient());
    // Writes stop taking bytes once the client has failed and closed: that
    // is the case working, not a fault of the server.
    auto write = [&](const Bytes& bytes) {
        bool open = true;
        for (size_t at = 0, n = 0; at < bytes.size() && open; ++n) {
            const uint64_t r = Mix(n + bytes.size());
            const size_t piece = std::min<size_t>(1 + (r >> 1) % (r % 2 == 0 ? 7 : 4096), bytes.size() - at);
            open = server.Write(bytes.data() + at, piece, 10s);
            at += piece;
        }
    };
    write(stream);
    if (first.heldLength != 0) {
        // The incomplete message is held now: its buffer shows.
        EXPECT_TRUE(WaitUntil([&] { return allocations.Largest() >= first.heldLength; }))
            << "the held message's buffer never showed";
    }
    EXPECT_LE(allocations.Largest(), int64_t{kHostileMax} + kRegionSlack);
    write(ending);

    std::vector<Bytes> dispatched;
    auto record = [](const void* message, uint32_t size, void* context) {
        const auto* bytes = static_cast<const uint8_t*>(message);
        static_cast<std::vector<Bytes>*>(context)->emplace_back(bytes, bytes + size);
    };
    const HRESULT result =
        owner.DispatchUntil(client, record, &dispatched, [](HRESULT r) { return r != S_OK; });
    EXPECT_TRUE(owner.satisfied()) << "the channel never reported the failure";
    // A failed channel keeps its buffers until its last reference goes, so
    // whatever it allocated for this stream is still there to be seen.
    EXPECT_LE(allocations.Largest(), int64_t{kHostileMax} + kRegionSlack) << "after the failure";
    EXPECT_EQ(dispatched.size(), outcome.dispatched.size());
    EXPECT_TRUE(dispatched == outcome.dispatched) << "the messages handed over differ";
    EXPECT_EQ(static_cast<uint32_t>(result), outcome.code);
    EXPECT_EQ(client->failureKind.load(), outcome.kind);
    uint32_t lastError = 0, code = 0;
    simlink::ClientLastError(client, &lastError, &code);
    EXPECT_EQ(code, outcome.code);
    server.Close();
    EXPECT_EQ(simlink::ClientClose(client), S_OK);
}

class HostileReply : public ReliabilityTest, public ::testing::WithParamInterface<HostileCase> {};

// Nothing crashes or hangs, the channel fails with the kind and code the
// stream calls for after handing over what came before, and every round
// leaves the handles and heap as they were.
TEST_P(HostileReply, FailsWithTheRightKindAndHoldsNoMoreThanItAccepts) {
    const HostileCase& param = GetParam();
    const uint64_t seeds = CiOrSoak<uint64_t>(4, 400);
    auto scenario = [&] {
        if (param.bytes != nullptr) {
            RunHostile(param.bytes(), param.name);
            return;
        }
        for (uint64_t seed = 1; seed <= seeds && !HasFatalFailure(); ++seed)
            RunHostile(RandomHostileStream(seed), "seed " + std::to_string(seed));
    };
    ExpectStable(CiOrSoak(2, 20), scenario, kExactAllowance);
}

INSTANTIATE_TEST_SUITE_P(Replies, HostileReply, ::testing::ValuesIn(kHostileCases),
                         CaseName<HostileCase>);

}  // namespace
}  // namespace reliability
