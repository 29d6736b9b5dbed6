// The benchmark's peer, driven from the other end of a standard pipe by
// plain blocking calls, as a client would drive it.
#include "raw_server.h"

#include "host_identity.h"
#include "wire_server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr DWORD kWaitMs = 30000;
constexpr size_t kAnswerSize = 44;

// The client's end: connected, its opening request answered.
struct ClientEnd {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    ~ClientEnd() {
        if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
    }
    bool Connect() {
        pipe = ::CreateFileW(hostsim::kStandardPipeLocalName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return false;
        const std::vector<uint8_t> open = host::BuildOpenRequest("peer_test", 1);
        if (!Write(open)) return false;
        std::vector<uint8_t> reply(4);
        if (!Read(reply.data(), 4)) return false;
        reply.resize(host::ReadU32(reply.data(), 0));
        return reply.size() >= 4 && Read(reply.data() + 4, reply.size() - 4);
    }
    bool Write(const std::vector<uint8_t>& bytes) {
        DWORD n = 0;
        return ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
    }
    bool Read(uint8_t* into, size_t size) {
        for (size_t have = 0; have < size;) {
            DWORD n = 0;
            if (!::ReadFile(pipe, into + have, static_cast<DWORD>(size - have), &n, nullptr) || n == 0) return false;
            have += n;
        }
        return true;
    }
    // Reads `messages` messages of `size` bytes and answers them all at once.
    bool Answer(uint64_t messages, size_t size) {
        std::vector<uint8_t> in(static_cast<size_t>(messages) * size);
        return Read(in.data(), in.size()) && Write(std::vector<uint8_t>(static_cast<size_t>(messages) * kAnswerSize, 0));
    }
};

// The benchmark posts a flood and at once dispatches until the peer says its
// writes are over and every message written is answered. A second flood on
// the same peer must not show the first one's figures in that moment: the
// first one's "written" beside the second's count of 0 reads as a flood
// already over, and the benchmark stopped answering before it began.
TEST(BenchPeer, ASecondFloodShowsNoneOfTheFirstOnesFiguresOnceStarted) {
    bench::RawServer server;
    ASSERT_TRUE(server.Start()) << server.lastError();
    bench::Peer* peer = server.Listen(bench::Transport::Pipe);
    ASSERT_NE(peer, nullptr) << server.lastError();
    ClientEnd client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(peer->WaitConnected(kWaitMs));

    const std::vector<uint8_t> event = host::BuildMessage(1, 24);
    // A flood of one buffer of one message, answered and over.
    peer->StartFlood(&event, 1, kAnswerSize, 1, 0);
    ASSERT_TRUE(client.Answer(1, event.size()));
    ASSERT_TRUE(peer->Wait(kWaitMs));
    ASSERT_TRUE(peer->floodWritten());
    ASSERT_EQ(peer->floodMessages(), 1u);

    // A flood by duration of 0 ms: only its closing message. Looked at as
    // the benchmark does, the moment it is posted.
    peer->StartFlood(&event, 1, kAnswerSize, 0, 0);
    const bool written = peer->floodWritten();
    const uint64_t bytesRead = peer->floodBytesRead();
    EXPECT_FALSE(written) << "the first flood's writes read as this one's";
    EXPECT_EQ(bytesRead, 0u);
    ASSERT_TRUE(client.Answer(1, event.size()));
    ASSERT_TRUE(peer->Wait(kWaitMs));
    EXPECT_TRUE(peer->floodWritten());
    EXPECT_EQ(peer->floodMessages(), 1u);
    server.Stop();
}

}  // namespace
