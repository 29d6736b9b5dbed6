#include "channel.h"

#include "coalescing_rows.h"
#include "host_identity.h"
#include "link_server.h"
#include "os_calls.h"
#include "stream_of.h"
#include "transport_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace transport_test {
namespace {

using simlink::Channel;
using simlink::ChannelFailure;
using simlink::ChannelState;
using simlink::ChannelTransport;

simlink::MessageRef MessageOf(const std::vector<uint8_t>& bytes, uint32_t connectionId = 0) {
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(copy, bytes.data(), bytes.size());
    return simlink::MakeMessage(copy, static_cast<uint32_t>(bytes.size()), connectionId, 0);
}

uint32_t HResultOf(DWORD error) { return static_cast<uint32_t>(HRESULT_FROM_WIN32(error)); }

// ---- against the stand-in host's server ----

class ChannelServerTest : public TransportTest {
protected:
    void StartServer(std::wstring pipeName = {}) {
        host::LinkServerOptions options;
        options.pipeName = std::move(pipeName);
        options.tickInterval = 0ms;
        server = std::make_unique<host::LinkServer>(options);
        ASSERT_TRUE(server->Start()) << server->LastError();
    }
    void TearDown() override {
        if (server) server->Stop();
        TransportTest::TearDown();
    }
    static void CloseAndRelease(Channel* channel) {
        channel->Close(ChannelFailure::None, 0);
        channel->Release();  // the read still in flight drops the last reference
    }
    std::unique_ptr<host::LinkServer> server;
};

struct CreateFileCall {
    std::wstring name;
    DWORD flags = 0;
};
CreateFileCall lastCreateFile;

HANDLE WINAPI RecordingCreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
    lastCreateFile = {name, flags};
    return ::CreateFileW(name, access, share, security, disposition, flags, templateFile);
}

enum class Endpoint { StandardPipe, NamedPipe, Ipv4, Ipv6 };

class ChannelConnectTest : public ChannelServerTest, public ::testing::WithParamInterface<Endpoint> {};

// Every transport connects, writes a request the server parses, and frames
// the server's reply. The pipe is opened with identification-only quality
// of service and the server still serves it.
TEST_P(ChannelConnectTest, ConnectsAndExchangesMessages) {
    constexpr wchar_t kPipe[] = L"SimLinkTransportTest";
    const Endpoint endpoint = GetParam();
    StartServer(endpoint == Endpoint::NamedPipe ? std::wstring(L"\\\\.\\pipe\\") + kPipe : std::wstring());
    simlink::osCalls.createFile = &RecordingCreateFile;

    const bool pipe = endpoint == Endpoint::StandardPipe || endpoint == Endpoint::NamedPipe;
    TestChannel* channel = TestChannel::Make(pipe ? ChannelTransport::Pipe : ChannelTransport::Tcp);
    bool connected = false;
    switch (endpoint) {
    case Endpoint::StandardPipe:
        connected = channel->Connect(0, L"", L"", 41088, false);
        EXPECT_EQ(lastCreateFile.name, hostsim::kStandardPipeLocalName);
        break;
    case Endpoint::NamedPipe:
        connected = channel->Connect(0, L".", kPipe, 41088, false);
        EXPECT_EQ(lastCreateFile.name, server->PipeName());
        break;
    case Endpoint::Ipv4:
        connected = channel->Connect(AF_INET, L"127.0.0.1", std::to_wstring(server->PortIPv4()).c_str(),
                                     41088, false);
        break;
    case Endpoint::Ipv6:
        if (server->PortIPv6() == 0) {
            channel->Release();
            GTEST_SKIP() << "no IPv6 loopback on this machine";
        }
        connected = channel->Connect(AF_INET6, L"::1", std::to_wstring(server->PortIPv6()).c_str(),
                                     41088, false);
        break;
    }
    ASSERT_TRUE(connected);
    if (pipe) {
        const DWORD sqos = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
        EXPECT_EQ(lastCreateFile.flags & (sqos | FILE_FLAG_OVERLAPPED), sqos | FILE_FLAG_OVERLAPPED);
    }
    EXPECT_EQ(channel->state.load(), ChannelState::Open);
    EXPECT_NE(channel->connectionId.load(), 0u);
    EXPECT_EQ(channel->refCount.load(), 2);  // the creator's and the read's

    const std::vector<uint8_t> request = host::BuildOpenRequest("abc", 1);
    ASSERT_TRUE(channel->QueueSend(MessageOf(request)));
    EXPECT_TRUE(server->WaitFor([&](const host::Recording& r) { return r.requests.size() == 1; }, 10s));
    const host::Recording recording = server->Snapshot();
    ASSERT_EQ(recording.requests.size(), 1u);
    EXPECT_EQ(recording.requests[0].raw, request);
    EXPECT_TRUE(recording.requests[0].parsed.ok());

    ASSERT_TRUE(WaitUntil([&] { return !channel->Messages().empty(); }));
    const std::vector<uint8_t> reply = channel->Messages()[0];
    ASSERT_EQ(reply.size(), host::kOpenReplySize);
    EXPECT_EQ(host::ReadU32(reply.data(), 8), static_cast<uint32_t>(host::MessageKind::OpenReply));
    EXPECT_EQ(channel->FailureCloses(), 0u);
    CloseAndRelease(channel);
}

std::string EndpointName(const ::testing::TestParamInfo<Endpoint>& param) {
    static const char* const kNames[] = {"StandardPipe", "NamedPipe", "Ipv4", "Ipv6"};
    return kNames[static_cast<int>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Endpoints, ChannelConnectTest,
                         ::testing::Values(Endpoint::StandardPipe, Endpoint::NamedPipe, Endpoint::Ipv4,
                                           Endpoint::Ipv6),
                         EndpointName);

TEST(ChannelPipeName, LongNameIsCutTo259Characters) {
    wchar_t name[simlink::kPipeNameChars];
    const std::wstring longName(300, L'x');
    simlink::FormatPipeName(name, L"host", longName.c_str());
    const std::wstring built(name);
    EXPECT_EQ(built.size(), 259u);
    EXPECT_EQ(built.substr(0, 12), L"\\\\host\\pipe\\");
    simlink::FormatPipeName(name, L".", nullptr);
    EXPECT_STREQ(name, hostsim::kStandardPipeLocalName);
}

std::atomic<int> pipeWaits{0};
BOOL WINAPI CountingWaitNamedPipe(LPCWSTR name, DWORD timeout) {
    ++pipeWaits;
    EXPECT_EQ(timeout, 5000u);
    return ::WaitNamedPipeW(name, timeout);
}

TEST_F(ChannelServerTest, BusyPipeWaitsUntilAnInstanceFrees) {
    StartServer();
    ASSERT_TRUE(server->HoldPipeBusy(300ms));
    pipeWaits = 0;
    simlink::osCalls.waitNamedPipe = &CountingWaitNamedPipe;
    TestChannel* channel = TestChannel::Make(ChannelTransport::Pipe);
    EXPECT_TRUE(channel->Connect(0, nullptr, nullptr, 41088, false));
    EXPECT_GE(pipeWaits.load(), 1);
    EXPECT_EQ(channel->state.load(), ChannelState::Open);
    CloseAndRelease(channel);
    server->ReleasePipe();
}

TEST_F(ChannelServerTest, TcpConnectToClosedPortTakesNothing) {
    // A port that was free a moment ago: bind, read it, close.
    SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(probe);

    TestChannel* channel = TestChannel::Make(ChannelTransport::Tcp);
    simlink::ConnectFailure failure;
    EXPECT_FALSE(channel->Connect(AF_INET, L"127.0.0.1", std::to_wstring(ntohs(address.sin_port)).c_str(),
                                  1024, false, &failure));
    EXPECT_EQ(failure.stage, simlink::ConnectStage::ConnectSocket);
    EXPECT_EQ(failure.error, static_cast<uint32_t>(WSAECONNREFUSED));
    EXPECT_FALSE(test_support::SocketOf(*channel).valid());
    EXPECT_EQ(channel->refCount.load(), 1);
    EXPECT_EQ(channel->state.load(), ChannelState::Closed);
    EXPECT_TRUE(channel->Release());  // the creator's was the only one
}

BOOL WINAPI FailingBind(HANDLE, LPOVERLAPPED_COMPLETION_ROUTINE, ULONG) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// The handle that could not be bound is closed: the server sees the client go.
TEST_F(ChannelServerTest, BindFailureFailsTheConnectAndClosesTheHandle) {
    StartServer();
    simlink::osCalls.bindIoCompletionCallback = &FailingBind;
    for (ChannelTransport transport : {ChannelTransport::Pipe, ChannelTransport::Tcp}) {
        SCOPED_TRACE(transport == ChannelTransport::Pipe ? "pipe" : "tcp");
        const size_t before = server->Snapshot().connections.size();
        TestChannel* channel = TestChannel::Make(transport);
        const std::wstring port = std::to_wstring(server->PortIPv4());
        simlink::ConnectFailure failure;
        EXPECT_FALSE(transport == ChannelTransport::Pipe
                         ? channel->Connect(0, nullptr, nullptr, 1024, false, &failure)
                         : channel->Connect(AF_INET, L"127.0.0.1", port.c_str(), 1024, false, &failure));
        EXPECT_EQ(failure.stage, simlink::ConnectStage::BindCompletion);
        EXPECT_EQ(failure.error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(test_support::HoldsHandle(*channel));
        EXPECT_EQ(channel->refCount.load(), 1);
        EXPECT_TRUE(server->WaitFor(
            [&](const host::Recording& r) {
                return r.connections.size() == before + 1 &&
                       r.connections.back().state == host::ConnectionState::ClosedByPeer;
            },
            10s));
        channel->Release();
    }
}

// A peer's graceful close reaches the channel as a successful read of 0 bytes.
TEST_F(ChannelServerTest, PeerCloseEndsWithZeroByteRead) {
    StartServer();
    host::ConnectionScript script;
    script.trigger = host::ScriptTrigger::Accepted;
    script.steps = {host::ScriptStep::Close()};
    server->ScriptNextConnection(script);
    TestChannel* channel = TestChannel::Make(ChannelTransport::Tcp);
    ASSERT_TRUE(channel->Connect(AF_INET, L"127.0.0.1", std::to_wstring(server->PortIPv4()).c_str(), 1024,
                                 false));
    ASSERT_TRUE(WaitUntil([&] { return channel->FailureCloses() == 1; }));
    const CloseRecord close = channel->Closes()[0];
    EXPECT_EQ(close.kind, ChannelFailure::PeerClosed);
    EXPECT_EQ(close.code, simlink::kStatusLinkFailed);
    EXPECT_EQ(channel->failureCode.load(), simlink::kStatusLinkFailed);
    EXPECT_EQ(channel->connectionId.load(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return channel->refCount.load() == 1; }));
    channel->Release();
}

TEST_F(ChannelServerTest, MessagesSplitAndBatchedArriveWholeAndInOrder) {
    StartServer();
    std::vector<uint8_t> first = host::BuildMessage(7, 12), second = host::BuildEventMessage(65, 1);
    std::vector<uint8_t> large = host::BuildMessage(9, 5000);
    large[100] = 0x5A;
    std::vector<uint8_t> batch = first;
    batch.insert(batch.end(), second.begin(), second.end());
    host::ConnectionScript script;
    script.trigger = host::ScriptTrigger::Accepted;
    script.steps = {host::ScriptStep::Write(batch)};
    for (host::ScriptStep& step : host::WriteInPieces(large, {3, 1500, 2000}, 5ms)) script.steps.push_back(step);
    server->ScriptNextConnection(script);

    TestChannel* channel = TestChannel::Make(ChannelTransport::Pipe);
    ASSERT_TRUE(channel->Connect(0, nullptr, nullptr, 41088, false));
    ASSERT_TRUE(WaitUntil([&] { return channel->Messages().size() == 3; }));
    const auto messages = channel->Messages();
    EXPECT_EQ(messages[0], first);
    EXPECT_EQ(messages[1], second);
    EXPECT_EQ(messages[2], large);
    CloseAndRelease(channel);
}

// ---- with fake reads and writes, completed by the test ----

class ChannelFakeTest : public TransportTest {};

struct StatusRow {
    const char* name;
    ChannelTransport transport;
    bool onWrite;
    uint32_t status;    // in the block's Internal
    DWORD argument;     // what Wine passes the routine instead
    uint32_t bytes;     // in the block's InternalHigh; the byte argument is always 0
    ChannelFailure kind;
    uint32_t code;
};

TEST_F(ChannelFakeTest, CompletionStatusTable) {
    using enum ChannelFailure;
    const ChannelTransport pipe = ChannelTransport::Pipe, tcp = ChannelTransport::Tcp;
    const StatusRow rows[] = {
        {"pipe success", pipe, false, 0, 0, 3, None, 0},
        {"pipe overflow is data", pipe, false, 0x80000005, 234, 3, None, 0},
        {"tcp overflow fails", tcp, false, 0x80000005, 234, 3, IoFailed, 0x80000005},
        {"pipe cancelled", pipe, false, 0xC0000120, 995, 0, Cancelled, 0xC0000120},
        {"tcp cancelled", tcp, false, 0xC0000120, 995, 0, Cancelled, 0xC0000120},
        {"remote disconnect", tcp, false, 0xC000013C, 64, 0, Disconnected, 0xC000013C},
        {"pipe broken", pipe, false, 0xC000014B, 109, 0, Disconnected, 0xC000014B},
        {"pipe broken on write", pipe, true, 0xC000014B, 109, 0, Disconnected, 0xC000014B},
        {"connection reset", tcp, false, 0xC000020D, 10054, 0, Disconnected, 0xC000020D},
        {"connection reset on write", tcp, true, 0xC000020D, 10054, 0, Disconnected, 0xC000020D},
        {"pipe disconnected", pipe, false, 0xC00000B0, 233, 0, IoFailed, 0xC00000B0},
        {"tcp other", tcp, false, 0xC0000001, 31, 0, IoFailed, 0xC0000001},
        {"pipe zero bytes", pipe, false, 0, 0, 0, PeerClosed, 0xC000013E},
        {"tcp zero bytes", tcp, false, 0, 0, 0, PeerClosed, 0xC000013E},
        {"zero-byte write", tcp, true, 0, 0, 0, PeerClosed, 0xC000013E},
    };
    for (const StatusRow& row : rows) {
        SCOPED_TRACE(row.name);
        FakeIo io;
        TestChannel* channel = TestChannel::Make(row.transport);
        io.Open(*channel);
        if (row.onWrite) {
            ASSERT_TRUE(channel->QueueSend(MessageOf(host::BuildMessage(1, 16))));
        }
        FakeOperation* operation = io.Pending(row.onWrite);
        ASSERT_NE(operation, nullptr);
        io.Complete(*operation, row.status, row.bytes, row.argument);

        if (row.kind == None) {
            EXPECT_TRUE(channel->Closes().empty());
            EXPECT_EQ(channel->receive.recvEnd - channel->receive.recvBuffer, 3);
            EXPECT_EQ(io.Count(false), 2u);  // the next read is posted
            EXPECT_EQ(channel->refCount.load(), 2);
        } else {
            ASSERT_EQ(channel->Closes().size(), 1u);
            EXPECT_EQ(channel->Closes()[0].kind, row.kind);
            EXPECT_EQ(channel->Closes()[0].code, row.code);
            EXPECT_EQ(channel->failureCode.load(), row.code);
            EXPECT_TRUE(channel->HasFailed());
            EXPECT_EQ(channel->state.load(), ChannelState::Closed);
            EXPECT_EQ(channel->connectionId.load(), 0u);
            EXPECT_EQ(channel->refCount.load(), row.onWrite ? 2 : 1);  // the completed one's is gone
        }
        io.CloseAndRelease(*channel);
        EXPECT_EQ(simlink::channelCount.load(), 0);
    }
}

// An orderly close is no failure: whatever the thread's last error, the
// codes stay 0, as they are while the connection is sound.
TEST_F(ChannelFakeTest, OrderlyCloseOfASoundChannelRecordsNoCodes) {
    FakeIo io;
    TestChannel* channel = TestChannel::Make(ChannelTransport::Pipe);
    io.Open(*channel);
    ::SetLastError(ERROR_BROKEN_PIPE);
    channel->Close(ChannelFailure::None, 0);
    EXPECT_FALSE(channel->HasFailed());
    EXPECT_EQ(channel->lastError.load(), 0u);
    EXPECT_EQ(channel->failureCode.load(), 0u);
    io.CloseAndRelease(*channel);
}

TEST_F(ChannelFakeTest, OrderlyCloseAfterFailureKeepsTheRecordedCodes) {
    FakeIo io;
    TestChannel* channel = TestChannel::Make(ChannelTransport::Pipe);
    io.Open(*channel);
    ::SetLastError(ERROR_BROKEN_PIPE);
    io.Complete(*io.Pending(false), simlink::kStatusPipeBroken, 0, ERROR_BROKEN_PIPE);
    ASSERT_TRUE(channel->HasFailed());
    channel->Close(ChannelFailure::None, 0);
    EXPECT_FALSE(channel->HasFailed());
    EXPECT_EQ(channel->lastError.load(), static_cast<uint32_t>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(channel->failureCode.load(), simlink::kStatusPipeBroken);
    io.CloseAndRelease(*channel);
}

// A message of `size` bytes whose every byte says which message it is and
// where in it the byte stands, so that a stream cut or stitched wrongly shows.
std::vector<uint8_t> NumberedMessage(uint32_t number, uint32_t size) {
    std::vector<uint8_t> bytes = host::BuildMessage(1, size);
    for (uint32_t i = 12; i < size; ++i) bytes[i] = static_cast<uint8_t>(number * 31 + i);
    return bytes;
}

// Messages queued behind a write in flight leave, once it ends, in as few
// writes as the bound allows, in order, one write in flight at a time; a
// message that does not fit the rest of the bound starts the next write,
// and one larger than the bound goes alone.
TEST_F(ChannelFakeTest, QueuedSendsLeaveTogetherWithinTheBound) {
    for (const test_support::CoalescingRow& row : test_support::CoalescingRows()) {
        for (ChannelTransport transport : {ChannelTransport::Pipe, ChannelTransport::Tcp}) {
            SCOPED_TRACE(std::string(row.name) + (transport == ChannelTransport::Pipe ? ", pipe" : ", tcp"));
            FakeIo io;
            TestChannel* channel = TestChannel::Make(transport);
            io.Open(*channel);
            const std::vector<uint8_t> first = NumberedMessage(0, 16);
            ASSERT_TRUE(channel->QueueSend(MessageOf(first)));
            std::vector<std::vector<uint8_t>> queued;
            for (uint32_t size : row.queued) {
                queued.push_back(NumberedMessage(static_cast<uint32_t>(queued.size()) + 1, size));
                ASSERT_TRUE(channel->QueueSend(MessageOf(queued.back())));
            }
            EXPECT_EQ(io.Count(true), 1u);  // one write in flight, the rest waiting
            // Queued as they will leave: one holder per write to come.
            EXPECT_EQ(channel->sendPath.queuedHolders(), row.messagesPerWrite.size());
            FakeOperation* write = io.Pending(true);
            ASSERT_NE(write, nullptr);
            EXPECT_EQ(write->bytes, first);

            size_t next = 0;
            for (size_t w = 0; w < row.messagesPerWrite.size(); ++w) {
                io.Complete(*write, 0, static_cast<uint32_t>(write->bytes.size()));
                EXPECT_EQ(io.Count(true), w + 2);
                write = io.Pending(true);
                ASSERT_NE(write, nullptr);
                std::vector<uint8_t> expected;
                for (uint32_t m = 0; m < row.messagesPerWrite[w]; ++m, ++next)
                    expected.insert(expected.end(), queued[next].begin(), queued[next].end());
                EXPECT_EQ(write->bytes, expected) << "write " << w + 1;
            }
            io.Complete(*write, 0, static_cast<uint32_t>(write->bytes.size()));
            EXPECT_EQ(io.Count(true), row.messagesPerWrite.size() + 1);  // nothing more to write
            EXPECT_FALSE(channel->sendPath.writing());
            EXPECT_EQ(channel->sendPath.current().data, nullptr);
            EXPECT_EQ(channel->sendPath.queuedHolders(), 0u);
            EXPECT_EQ(channel->refCount.load(), 2);
            io.CloseAndRelease(*channel);
        }
    }
}

// Found under load: the close procedure, on the owner's thread, reset the
// receive buffer while a read's completion was still framing that read's
// messages; recvNext was left past recvEnd, where framing found "padding"
// for ever and held the completion thread, and with it every completion of
// every client. Here the close runs from the first message's handling, as
// it can on another thread at that moment: the read's framing ends with the
// read's own messages.
TEST_F(ChannelFakeTest, CloseWhileAReadIsFramedEndsWithThatReadsMessages) {
    FakeIo io;
    TestChannel* channel = TestChannel::Make(ChannelTransport::Pipe);
    io.Open(*channel);
    const std::vector<uint8_t> first = NumberedMessage(1, 16);
    const std::vector<uint8_t> second = NumberedMessage(2, 24);
    std::vector<uint8_t> bytes = first;
    bytes.insert(bytes.end(), second.begin(), second.end());

    int handled = 0;
    channel->afterMessage = [&handled](TestChannel& c) {
        if (++handled == 1) {
            // As ShutdownClient does.
            c.retired.store(true);
            c.Close(simlink::ChannelFailure::None, 0);
            c.ResetConnection();
        }
        // A framing loop that never ends: stopped, so the case fails instead.
        if (handled == 10) simlink::ResetReceiveBuffer(c.receive);
    };
    FakeOperation* read = io.Pending(false);
    ASSERT_NE(read, nullptr);
    std::memcpy(channel->receive.recvEnd, bytes.data(), bytes.size());  // where the read was posted
    io.Complete(*read, 0, static_cast<uint32_t>(bytes.size()));

    EXPECT_EQ(handled, 2) << "messages framed from one read of two";
    EXPECT_EQ(channel->Messages(), (std::vector<std::vector<uint8_t>>{first, second}));
    channel->afterMessage = nullptr;
    io.CloseAndRelease(*channel);
}

// Random sizes, a peer that stalls for random stretches (writes left
// pending while more is queued), completions that report only part of a
// write, and, in some runs, the close procedure in the middle: the bytes
// the system was asked to write, taken as far as each completion said it
// wrote them, are the messages' bytes one after another, in order, none
// lost or written twice; with a close, a prefix of them, and the close
// leaves nothing queued. One write is in flight at a time throughout.
TEST_F(ChannelFakeTest, CoalescedStreamIsTheMessagesOneByOne) {
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto chance = [&](uint32_t percent) { return random() % 100 < percent; };
        const ChannelTransport transport = seed % 2 ? ChannelTransport::Pipe : ChannelTransport::Tcp;
        const bool closeInTheMiddle = seed % 3 == 0;
        FakeIo io;
        TestChannel* channel = TestChannel::Make(transport);
        io.Open(*channel);

        std::vector<uint8_t> stream;   // every message queued, one after another
        std::vector<uint8_t> written;  // what the completions said went out
        uint32_t messages = 0;
        size_t writesSeen = 0;
        bool closed = false;
        for (int step = 0; step < 600 && !closed; ++step) {
            EXPECT_LE(io.Count(true) - writesSeen, 1u) << "more than one write in flight";
            if (closeInTheMiddle && step == 300) {
                // As the close procedure does: the handle goes, the queue is
                // emptied, the write in flight ends cancelled.
                channel->Close(ChannelFailure::None, 0);
                channel->ResetConnection();
                EXPECT_EQ(channel->sendPath.queuedHolders(), 0u);
                if (FakeOperation* write = io.Pending(true)) io.Complete(*write, simlink::kStatusCancelled, 0, 995);
                closed = true;
                break;
            }
            FakeOperation* write = io.Pending(true);
            // A stalled peer: nothing completes while more is queued.
            if (write != nullptr && chance(35)) {
                const uint32_t size = static_cast<uint32_t>(write->bytes.size());
                // Now and then a completion reports only part of the write.
                const uint32_t done = chance(20) && size > 1 ? 1 + random() % (size - 1) : size;
                written.insert(written.end(), write->bytes.begin(), write->bytes.begin() + done);
                ++writesSeen;
                io.Complete(*write, 0, done);
                continue;
            }
            const uint32_t size = chance(3) ? 40000 + random() % 40000 : 12 + random() % 3000;
            const std::vector<uint8_t> message = NumberedMessage(++messages, size);
            stream.insert(stream.end(), message.begin(), message.end());
            ASSERT_TRUE(channel->QueueSend(MessageOf(message)));
        }
        if (!closed) {
            while (FakeOperation* write = io.Pending(true)) {
                written.insert(written.end(), write->bytes.begin(), write->bytes.end());
                io.Complete(*write, 0, static_cast<uint32_t>(write->bytes.size()));
            }
            EXPECT_EQ(written.size(), stream.size());
            EXPECT_TRUE(written == stream) << "the stream differs from the messages one by one";
            EXPECT_LT(io.Count(true), messages) << "nothing was coalesced";
        } else {
            ASSERT_LE(written.size(), stream.size());
            EXPECT_TRUE(std::equal(written.begin(), written.end(), stream.begin()))
                << "what went out before the close is not the start of the stream";
        }
        EXPECT_FALSE(channel->sendPath.writing());
        io.CloseAndRelease(*channel);
        EXPECT_EQ(simlink::channelCount.load(), 0);
    }
}

TEST_F(ChannelFakeTest, QueueSendOnClosedChannelQueuesNothing) {
    FakeIo io;
    TestChannel* never = TestChannel::Make(ChannelTransport::Pipe);
    TestChannel* closed = TestChannel::Make(ChannelTransport::Tcp);
    io.Open(*closed);
    closed->Close(ChannelFailure::None, 0);
    const simlink::MessageRef message = MessageOf(host::BuildMessage(1, 12));
    for (TestChannel* channel : {never, closed}) {
        EXPECT_FALSE(channel->QueueSend(message));
        EXPECT_EQ(channel->sendPath.queuedHolders(), 0u);
    }
    EXPECT_EQ(message->refCount.load(), 1);  // still only the caller's
    EXPECT_EQ(io.Count(true), 0u);
    never->Release();
    io.CloseAndRelease(*closed);
}

TEST_F(ChannelFakeTest, ConnectionIdAfterTheLastValueIsOne) {
    TestChannel* channel = TestChannel::Make(ChannelTransport::Tcp);
    simlink::connectionCounter.store(0xFFFFFFFE);
    channel->ResetConnection();
    EXPECT_EQ(channel->connectionId.load(), 0xFFFFFFFFu);
    channel->ResetConnection();
    EXPECT_EQ(channel->connectionId.load(), 1u);
    channel->ResetConnection();
    EXPECT_EQ(channel->connectionId.load(), 2u);
    channel->Release();
}

// Held inside the system's start of a write until the test lets it go.
struct HeldWriteStart {
    simlink::UniqueHandle entered{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    simlink::UniqueHandle letGo{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    decltype(simlink::osCalls.writeFile) inner = nullptr;
    HANDLE file = nullptr;
    std::atomic<bool> fileOpenAtStart{false};
};
HeldWriteStart* heldWriteStart = nullptr;

BOOL WINAPI HeldWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    HeldWriteStart& held = *heldWriteStart;
    held.file = file;
    ::SetEvent(held.entered.get());
    ::WaitForSingleObject(held.letGo.get(), 30000);
    DWORD flags = 0;
    held.fileOpenAtStart = ::GetHandleInformation(file, &flags) != 0;
    return held.inner(file, data, size, written, overlapped);
}

// A write is started outside the channel's locks, so a close may come while
// the system is starting it: the close waits for that start before it
// closes the handle, and never closes it under the write.
TEST_F(ChannelFakeTest, ACloseRacingAWriteBeingStartedWaitsForTheStart) {
    FakeIo io;
    TestChannel* channel = TestChannel::Make(ChannelTransport::Pipe);
    io.Open(*channel);
    HeldWriteStart held;
    heldWriteStart = &held;
    held.inner = simlink::osCalls.writeFile;
    simlink::osCalls.writeFile = &HeldWriteFile;

    const std::vector<uint8_t> message = host::BuildMessage(1, 16);
    std::thread sender([&] { EXPECT_TRUE(channel->QueueSend(MessageOf(message))); });
    ASSERT_EQ(::WaitForSingleObject(held.entered.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    std::thread closer([&] { channel->Close(ChannelFailure::None, 0); });
    // The close is under way: the state is Closed, and nothing more is begun.
    EXPECT_TRUE(WaitUntil([&] { return channel->state.load() == ChannelState::Closed; }));
    EXPECT_FALSE(channel->QueueSend(MessageOf(message)));
    // A close that did not wait would close the handle now, under the start.
    DWORD flags = 0;
    EXPECT_FALSE(WaitUntil([&] { return ::GetHandleInformation(held.file, &flags) == 0; }, 300ms))
        << "the handle was closed while the write was being started";
    ::SetEvent(held.letGo.get());
    sender.join();
    closer.join();
    EXPECT_TRUE(held.fileOpenAtStart.load());
    EXPECT_FALSE(test_support::PipeOf(*channel).valid()) << "closed once the start was through";
    EXPECT_EQ(io.Count(true), 1u);

    simlink::osCalls.writeFile = held.inner;
    heldWriteStart = nullptr;
    io.CloseAndRelease(*channel);
}

// The close procedure resets a channel whose write may still be in flight:
// the system may still read those bytes, so they stay until the write ends.
TEST_F(ChannelFakeTest, ResetKeepsTheBytesOfAWriteInFlight) {
    FakeIo io;
    TestChannel* channel = TestChannel::Make(ChannelTransport::Tcp);
    io.Open(*channel);
    ASSERT_TRUE(channel->QueueSend(MessageOf(host::BuildMessage(1, 40))));
    FakeOperation* write = io.Pending(true);
    ASSERT_NE(write, nullptr);
    channel->Close(ChannelFailure::None, 0);
    channel->ResetConnection();
    EXPECT_EQ(channel->sendPath.current().data, write->data);
    EXPECT_EQ(0, std::memcmp(channel->sendPath.current().data, write->bytes.data(), write->bytes.size()));
    EXPECT_FALSE(channel->sendPath.writing());
    // The cancelled write ends on a channel that reads as Open again.
    io.Complete(*write, simlink::kStatusCancelled, 0, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(channel->Closes().back().kind, ChannelFailure::Cancelled);
    io.CloseAndRelease(*channel);  // the last release frees the bytes
}

HANDLE WINAPI FailingCreateEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

TEST_F(ChannelFakeTest, FailedEventCreationPrintsTheLineAndGoesOn) {
    FakeIo io;
    simlink::osCalls.createEvent = &FailingCreateEvent;
    TestChannel* channel = TestChannel::Make(ChannelTransport::Pipe);
    ::testing::internal::CaptureStdout();
    io.Open(*channel);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, "CreateEvent failed with 8.\nCreateEvent failed with 8.\n");
    EXPECT_EQ(channel->state.load(), ChannelState::Open);
    EXPECT_EQ(channel->recvOp.overlapped.hEvent, nullptr);
    EXPECT_EQ(io.Count(false), 1u);  // the read went out without its event
    io.CloseAndRelease(*channel);
}

struct ImmediateFailureRow {
    const char* name;
    ChannelTransport transport;
    bool onWrite;
    DWORD error;
    ChannelFailure kind;
    uint32_t code;
};

// A read or write the system refuses at once closes the channel (with the
// error as an HRESULT where no completion status names it), gives its
// reference back, and notifies outside sendLock.
TEST_F(ChannelFakeTest, ReadOrWriteRefusedAtOnceClosesAsTheCompletionWould) {
    // An end of the connection that a completion status also names closes
    // with that status's kind and code, whichever of the two met it.
    // Each error that Windows or Wine gives for a peer that has gone, on
    // each stream: mapped to the status a pending read completes with at
    // that end, or, where the stream never meets it, the error as an HRESULT.
    using enum ChannelTransport;
    using Kind = ChannelFailure;
    constexpr uint32_t kPipeDisconnected = simlink::kStatusPipeDisconnected;
    const ImmediateFailureRow rows[] = {
        {"pipe read, broken pipe", Pipe, false, ERROR_BROKEN_PIPE, Kind::Disconnected, simlink::kStatusPipeBroken},
        {"pipe write, no data: the server closed", Pipe, true, ERROR_NO_DATA, Kind::Disconnected,
         simlink::kStatusPipeBroken},
        {"pipe read, not connected: the server disconnected", Pipe, false, ERROR_PIPE_NOT_CONNECTED, Kind::IoFailed,
         kPipeDisconnected},
        {"pipe write, not connected", Pipe, true, ERROR_PIPE_NOT_CONNECTED, Kind::IoFailed, kPipeDisconnected},
        {"pipe write, net name deleted", Pipe, true, ERROR_NETNAME_DELETED, Kind::Disconnected,
         simlink::kStatusRemoteDisconnect},
        {"pipe read, cancelled", Pipe, false, ERROR_OPERATION_ABORTED, Kind::Cancelled, simlink::kStatusCancelled},
        {"pipe write, connection aborted: a socket's", Pipe, true, WSAECONNABORTED, Kind::IoFailed,
         HResultOf(WSAECONNABORTED)},
        {"pipe read, shut down: a socket's", Pipe, false, WSAESHUTDOWN, Kind::IoFailed, HResultOf(WSAESHUTDOWN)},
        {"pipe write, disconnected: a socket's", Pipe, true, WSAEDISCON, Kind::IoFailed, HResultOf(WSAEDISCON)},

        {"tcp read, reset", Tcp, false, WSAECONNRESET, Kind::Disconnected, simlink::kStatusConnectionReset},
        {"tcp write, net name deleted: a reset", Tcp, true, ERROR_NETNAME_DELETED, Kind::Disconnected,
         simlink::kStatusConnectionReset},
        {"tcp write, shut down: the peer's end", Tcp, true, WSAESHUTDOWN, Kind::Disconnected,
         simlink::kStatusConnectionReset},
        {"tcp write, connection aborted", Tcp, true, WSAECONNABORTED, Kind::IoFailed,
         simlink::kStatusConnectionAborted},
        {"tcp read, disconnected", Tcp, false, WSAEDISCON, Kind::Disconnected, simlink::kStatusRemoteDisconnect},
        {"tcp write, operation aborted", Tcp, true, WSA_OPERATION_ABORTED, Kind::Cancelled, simlink::kStatusCancelled},
        {"tcp write, no data: a pipe's", Tcp, true, ERROR_NO_DATA, Kind::IoFailed, HResultOf(ERROR_NO_DATA)},
        {"tcp read, not connected: a pipe's", Tcp, false, ERROR_PIPE_NOT_CONNECTED, Kind::IoFailed,
         HResultOf(ERROR_PIPE_NOT_CONNECTED)},
        {"tcp write, not connected", Tcp, true, WSAENOTCONN, Kind::IoFailed, HResultOf(WSAENOTCONN)},
    };
    for (const ImmediateFailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        FakeIo io;
        TestChannel* channel = TestChannel::Make(row.transport);
        channel->probeSendLock = true;
        (row.onWrite ? io.writeError : io.readError) = row.error;
        io.Open(*channel);
        if (row.onWrite) {
            EXPECT_TRUE(channel->QueueSend(MessageOf(host::BuildMessage(1, 16))));
        }

        ASSERT_EQ(channel->Closes().size(), 1u);
        const CloseRecord close = channel->Closes()[0];
        EXPECT_EQ(close.kind, row.kind);
        EXPECT_EQ(close.code, row.code);
        EXPECT_TRUE(close.sendLockFree);
        EXPECT_EQ(channel->lastError.load(), row.error);
        EXPECT_EQ(channel->state.load(), ChannelState::Closed);
        EXPECT_EQ(channel->refCount.load(), row.onWrite ? 2 : 1);  // the refused one's is back
        EXPECT_FALSE(channel->sendPath.writing());
        EXPECT_EQ(channel->sendPath.current().data, nullptr);
        io.CloseAndRelease(*channel);
    }
}

// A read restarted on the completion thread can be refused after another
// thread has closed the channel and shut its socket down (WSAESHUTDOWN, a
// peer's end by the table): the connection's end is what the first failure
// said, and an orderly close stays one. Seen as a write refused with
// WSAENOTCONN whose channel then said Disconnected, with the write's codes.
TEST_F(ChannelFakeTest, ARefusalAfterTheCloseChangesNothingRecorded) {
    using Kind = ChannelFailure;
    {
        FakeIo io;
        TestChannel* channel = TestChannel::Make(ChannelTransport::Tcp);
        io.writeError = WSAENOTCONN;
        io.Open(*channel);
        EXPECT_TRUE(channel->QueueSend(MessageOf(host::BuildMessage(1, 16))));
        ASSERT_EQ(channel->failureKind.load(), Kind::IoFailed);
        channel->FailStart(WSAESHUTDOWN);
        EXPECT_EQ(channel->failureKind.load(), Kind::IoFailed);
        EXPECT_EQ(channel->failureCode.load(), HResultOf(WSAENOTCONN));
        EXPECT_EQ(channel->lastError.load(), static_cast<uint32_t>(WSAENOTCONN));
        io.CloseAndRelease(*channel);
    }
    {
        FakeIo io;
        TestChannel* channel = TestChannel::Make(ChannelTransport::Tcp);
        io.Open(*channel);
        channel->Close(Kind::None, 0);
        channel->FailStart(WSAESHUTDOWN);
        EXPECT_FALSE(channel->HasFailed());
        EXPECT_EQ(channel->failureCode.load(), 0u);
        io.CloseAndRelease(*channel);
    }
}

}  // namespace
}  // namespace transport_test
