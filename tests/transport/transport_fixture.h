// Shared fixture of the transport tests: a Channel subclass that records what
// the channel hands its owner, a fake I/O layer (reads and writes that stay
// pending until the test completes them with a crafted OVERLAPPED block), and
// a check that every test leaves no channel or client behind.
#pragma once

#include "channel.h"
#include "client.h"
#include "os_calls.h"
#include "transport_stream.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace transport_test {

using namespace std::chrono_literals;

using test_support::WaitUntil;

struct CloseRecord {
    simlink::ChannelFailure kind;
    uint32_t code;
    bool sendLockFree;  // probed only when the channel asks for it
};

// Open after ResetConnection, as a client is; records messages and closes.
class TestChannel : public simlink::Channel {
public:
    static TestChannel* Make(simlink::ChannelTransport transport) {
        return new TestChannel(transport, simlink::MakeStream(transport));
    }

    void ResetConnection() override;
    void Close(simlink::ChannelFailure kind, uint32_t code) override;
    int32_t OnMessage(simlink::MessageAssembly& assembly) override;

    std::vector<std::vector<uint8_t>> Messages();
    std::vector<CloseRecord> Closes();
    size_t FailureCloses();  // closes with a kind other than None

    bool probeSendLock = false;  // check, in Close, that no thread holds sendLock
    // Run on the completion's thread after each message is recorded, outside
    // the channel's locks.
    std::function<void(TestChannel&)> afterMessage;

private:
    using Channel::Channel;
    ~TestChannel() override = default;

    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> messages_;
    std::vector<CloseRecord> closes_;
};

// One fake read or write handed to the system.
struct FakeOperation {
    OVERLAPPED* overlapped;
    bool isSend;
    std::vector<uint8_t> bytes;  // a write's data
    const void* data = nullptr;  // where the write was told to read it
    bool completed = false;
};

// Replaces the channel's reads and writes (and, on request, other calls) for
// one test. Used from the test's thread only: the stand-in handles are bound
// to nothing, so no completion ever arrives on its own.
class FakeIo {
public:
    FakeIo();
    ~FakeIo();  // puts the real routines back

    static FakeIo* current;

    DWORD readError = ERROR_IO_PENDING;   // what a read call reports
    DWORD writeError = ERROR_IO_PENDING;  // what a write call reports
    std::deque<FakeOperation> operations;  // stable addresses

    // Makes `channel` Open on a stand-in handle (an event for a pipe, an
    // unconnected socket for TCP) with its first read pending.
    void Open(simlink::Channel& channel, bool disableNagle = false);
    // Hands the operation's completion to the channel, as the thread pool
    // would: status and bytes in the block, `argument` as the status argument.
    void Complete(FakeOperation& operation, uint32_t status, uint32_t bytes, DWORD argument = 0);
    // The latest operation of one kind not yet completed, or null.
    FakeOperation* Pending(bool isSend);
    size_t Count(bool isSend) const;
    // Orderly close (a client leaves the registry first), every pending
    // operation completed (cancelled), and the creator's reference dropped:
    // the channel is gone afterwards.
    void CloseAndRelease(simlink::Channel& channel);
};

class TransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void TearDown() override;
};

}  // namespace transport_test
