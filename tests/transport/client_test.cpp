#include "client.h"

#include "close_without_pauses.h"
#include "link_server.h"
#include "os_calls.h"
#include "process_census.h"
#include "stream_of.h"
#include "transport_fixture.h"
#include <simlink/simlink.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace transport_test {
namespace {

using simlink::ChannelFailure;
using simlink::ChannelTransport;
using simlink::SimLinkClient;

class ClientTest : public TransportTest {
protected:
    // Tests that never call StartServer leave the server null. The server is stopped before the
    // base fixture does its own teardown.
    void TearDown() override {
        if (server) server->Stop();
        TransportTest::TearDown();
    }
    // The script is handed over before any client connects, so it applies to the first connection
    // the test makes. A failed start leaves only this helper, not the calling test.
    void StartServer(host::ConnectionScript* script = nullptr) {
        host::LinkServerOptions options;
        options.tickInterval = 0ms;
        server = std::make_unique<host::LinkServer>(options);
        ASSERT_TRUE(server->Start()) << server->LastError();
        if (script) server->ScriptNextConnection(*script);
    }
    // StartServer must have run, since the port is read from the server even for a pipe, which
    // ignores it. A failed connect is only recorded as a test failure: the client is returned all
    // the same, so the caller can still close it.
    SimLinkClient* ConnectClient(ChannelTransport transport, bool disableNagle = false) {
        SimLinkClient* client = SimLinkClient::Create(transport);
        const std::wstring port = std::to_wstring(server->PortIPv4());
        const bool connected = transport == ChannelTransport::Pipe
                                   ? client->Connect(0, nullptr, nullptr, 41088, disableNagle)
                                   : client->Connect(AF_INET, L"127.0.0.1", port.c_str(), 41088, disableNagle);
        EXPECT_TRUE(connected);
        return client;
    }
    std::unique_ptr<host::LinkServer> server;
};

// Four clients are enough to unlink one in the middle, the last, the first and the only one, the
// cases that change different neighbour and end pointers.
TEST_F(ClientTest, RegistryKeepsOrderOfCreationAndUnlinks) {
    SimLinkClient* first = SimLinkClient::Create(ChannelTransport::Pipe);
    SimLinkClient* second = SimLinkClient::Create(ChannelTransport::Tcp);
    SimLinkClient* third = SimLinkClient::Create(ChannelTransport::Pipe);
    SimLinkClient* fourth = SimLinkClient::Create(ChannelTransport::Tcp);
    ASSERT_TRUE(first && second && third && fourth);
    EXPECT_EQ(simlink::clientCount.load(), 4);
    EXPECT_EQ(simlink::channelCount.load(), 4);
    EXPECT_EQ(simlink::firstClient, first);
    EXPECT_EQ(simlink::lastClient, fourth);
    EXPECT_EQ(first->previousClient, nullptr);
    EXPECT_EQ(first->nextClient, second);
    EXPECT_EQ(second->previousClient, first);
    EXPECT_EQ(second->nextClient, third);
    EXPECT_EQ(third->nextClient, fourth);
    EXPECT_EQ(fourth->previousClient, third);
    EXPECT_EQ(fourth->nextClient, nullptr);

    // A new client: one reference, closed, an empty zeroed area.
    EXPECT_EQ(second->refCount.load(), 1);
    EXPECT_EQ(second->sendAtOnce, 1);
    EXPECT_EQ(second->requestArea.capacity, simlink::kRequestAreaCapacity);
    EXPECT_EQ(second->requestArea.writePos, second->requestArea.start);
    EXPECT_TRUE(std::all_of(std::begin(second->requestArea.bytes), std::end(second->requestArea.bytes),
                            [](uint8_t b) { return b == 0; }));

    simlink::UnlinkClient(second);  // one in the middle
    EXPECT_EQ(first->nextClient, third);
    EXPECT_EQ(third->previousClient, first);
    EXPECT_EQ(simlink::firstClient, first);
    EXPECT_EQ(simlink::lastClient, fourth);
    simlink::UnlinkClient(fourth);  // the last one: the one before it is last now
    EXPECT_EQ(simlink::lastClient, third);
    EXPECT_EQ(third->nextClient, nullptr);
    simlink::UnlinkClient(first);
    EXPECT_EQ(simlink::firstClient, third);
    EXPECT_EQ(third->previousClient, nullptr);
    simlink::UnlinkClient(third);  // the only one
    EXPECT_EQ(simlink::firstClient, nullptr);
    EXPECT_EQ(simlink::lastClient, nullptr);

    // Unlinking took the clients off the list but kept the one reference each was created with, so
    // this Release is the last.
    for (SimLinkClient* client : {first, second, third, fourth}) EXPECT_TRUE(client->Release());
}

// The pending read holds a reference of its own. Closing gives up the owner's, so both counts stay
// at 1 until the read completes; after that the client pointer must not be used.
TEST_F(ClientTest, ReadInFlightKeepsTheClosedClientCounted) {
    FakeIo io;
    SimLinkClient* client = SimLinkClient::Create(ChannelTransport::Pipe);
    io.Open(*client);
    test_support::CloseWithoutPauses(client);
    EXPECT_EQ(simlink::clientCount.load(), 1);
    EXPECT_EQ(simlink::channelCount.load(), 1);
    // The cancelled read's completion drops the last reference.
    io.Complete(*io.Pending(false), simlink::kStatusCancelled, 0, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(simlink::clientCount.load(), 0);
    EXPECT_EQ(simlink::channelCount.load(), 0);
}

struct ReleaseCall {
    uint32_t linkId;
    uint32_t connectionId;
    void* data;
};
// Global because releaseMessage is a plain function pointer with no context argument through which
// a test could pass its own list.
std::vector<ReleaseCall> releaseCalls;

int32_t RecordRelease(uint32_t linkId, uint32_t connectionId, void* data) {
    releaseCalls.push_back({linkId, connectionId, data});
    return 0;
}

// Queues a message under the client's present connection id and returns a further reference to the
// same holder. A nonzero external marks data that the holder does not own.
simlink::MessageRef QueueMessage(SimLinkClient& client, uint8_t* data, uint32_t size, uint32_t external) {
    simlink::MessageRef message = simlink::MakeMessage(data, size, client.connectionId.load(), external);
    simlink::PushLocked(client.receiveQueue, message);
    return message;
}

// External data goes back through releaseMessage, and only when it is set;
// it is never freed by the client. Owned data goes with its holder.
TEST_F(ClientTest, DestructionHandsQueuedExternalDataBackOnlyThroughReleaseMessage) {
    static uint8_t simulatorData[2][16];
    for (bool routineSet : {true, false}) {
        SCOPED_TRACE(routineSet ? "releaseMessage set" : "no releaseMessage");
        releaseCalls.clear();
        SimLinkClient* client = SimLinkClient::Create(ChannelTransport::Tcp);
        client->inProcess.linkId = 7;
        if (routineSet) client->inProcess.releaseMessage = &RecordRelease;
        // Heap memory, as the holder frees it with its last reference. The static arrays can't be
        // freed, so they are queued as external.
        auto* owned = static_cast<uint8_t*>(std::calloc(1, 16));
        // The test keeps references of its own to look at the holders afterwards.
        const simlink::MessageRef kept[] = {QueueMessage(*client, owned, 16, 0),
                                            QueueMessage(*client, simulatorData[0], 16, 1),
                                            QueueMessage(*client, simulatorData[1], 16, 1)};
        // The client is destroyed here with three messages still in its queue.
        simlink::UnlinkClient(client);
        EXPECT_TRUE(client->Release());

        // A count of 1 shows that the queue dropped its references and only the test's own are
        // left.
        for (const simlink::MessageRef& message : kept) EXPECT_EQ(message->refCount.load(), 1);
        // The pointer is cleared with or without a release routine, so a holder that outlives the
        // client can't reach the simulator's memory.
        EXPECT_EQ(kept[1]->data, nullptr);
        EXPECT_EQ(kept[2]->data, nullptr);
        EXPECT_EQ(kept[0]->data, owned);  // still the holder's, freed with it
        // The two external messages are handed back in queue order; the owned one causes no call.
        if (routineSet) {
            ASSERT_EQ(releaseCalls.size(), 2u);
            EXPECT_EQ(releaseCalls[0].linkId, 7u);
            EXPECT_EQ(releaseCalls[0].data, simulatorData[0]);
            EXPECT_EQ(releaseCalls[1].data, simulatorData[1]);
        } else {
            EXPECT_TRUE(releaseCalls.empty());
        }
    }
}

// A received message costs one heap block while it waits: its holder lives
// in front of its bytes, and the queue links holders without nodes.
TEST_F(ClientTest, EachQueuedMessageIsOneHeapBlock) {
    SimLinkClient* client = SimLinkClient::Create(ChannelTransport::Pipe);
    simlink::ReceiveBuffer receive;
    ASSERT_TRUE(simlink::AllocateReceiveBuffer(receive));
    simlink::MessageAssembly assembly;
    // The client says how much room its holder needs in front of the bytes, which lets both share
    // one block.
    assembly.headroom = client->AssemblyHeadroom();
    std::vector<uint8_t> stream;
    // Each frame starts with its length as four little-endian bytes, and the length counts those
    // four too. For 12 that is 0C 00 00 00 and then 8 bytes of filler; the four frames make 1332
    // bytes.
    for (uint32_t length : {12u, 20u, 300u, 1000u}) {
        for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(length >> (8 * i)));
        stream.resize(stream.size() + length - 4, 0x5A);
    }
    // Stands in for a completed read: the bytes are placed at the end of the received data and the
    // end is moved past them.
    std::memcpy(receive.recvEnd, stream.data(), stream.size());
    receive.recvEnd += stream.size();

    // Taken after the stream and the receive buffer exist, so that the difference counts only what
    // the messages allocate. The checks wait until the second census for the same reason.
    const test_support::Census before = test_support::TakeCensus();
    int messages = 0;
    while (simlink::ExtractMessage(receive, assembly) == simlink::FrameResult::Ready) {
        client->OnMessage(assembly);
        ++messages;
    }
    client->OnReadFramed();  // as the channel does at the end of a read
    const test_support::Census queued = test_support::TakeCensus();
    EXPECT_EQ(messages, 4);
    EXPECT_EQ(client->receiveQueue.count.load(), 4u);
    // Four messages give four blocks; a separate holder or queue node per message would give
    // eight.
    EXPECT_EQ(queued.crtBlocks - before.crtBlocks, 4);

    client->DrainReceiveQueue();
    EXPECT_EQ(test_support::TakeCensus().crtBlocks, before.crtBlocks);
    simlink::FreeAssembly(assembly);
    simlink::FreeReceiveBuffer(receive);
    test_support::CloseWithoutPauses(client);
}

std::atomic<int> noDelayCalls{0};
// Counts the calls that concern TCP_NODELAY and passes every call on, so the real socket gets the
// option and can be asked for it afterwards.
int WSAAPI CountingSetSockOpt(SOCKET s, int level, int name, const char* value, int length) {
    if (level == IPPROTO_TCP && name == TCP_NODELAY) ++noDelayCalls;
    return ::setsockopt(s, level, name, value, length);
}

TEST_F(ClientTest, NoDelayOnlyOnTcpWithDisableNagle) {
    StartServer();
    simlink::osCalls.setSockOpt = &CountingSetSockOpt;
    struct Row {
        ChannelTransport transport;
        bool disableNagle;
        int expectedCalls;
        DWORD expectedNoDelay;
    };
    for (const Row& row : {Row{ChannelTransport::Tcp, true, 1, 1}, Row{ChannelTransport::Tcp, false, 0, 0},
                           Row{ChannelTransport::Pipe, true, 0, 0}}) {
        SCOPED_TRACE(std::string(row.transport == ChannelTransport::Tcp ? "tcp" : "pipe") +
                     (row.disableNagle ? " without Nagle" : " with Nagle"));
        noDelayCalls = 0;
        SimLinkClient* client = ConnectClient(row.transport, row.disableNagle);
        EXPECT_EQ(client->state.load(), simlink::ChannelState::Open);
        EXPECT_EQ(noDelayCalls.load(), row.expectedCalls);
        if (row.transport == ChannelTransport::Tcp) {
            DWORD noDelay = 0xFF;
            int length = sizeof noDelay;
            ASSERT_EQ(::getsockopt(test_support::SocketOf(*client).get(), IPPROTO_TCP, TCP_NODELAY,
                                   reinterpret_cast<char*>(&noDelay), &length),
                      0);
            EXPECT_EQ(noDelay != 0, row.expectedNoDelay != 0);
        }
        test_support::CloseWithoutPauses(client);
    }
}

TEST_F(ClientTest, LastErrorReportsTheFailureOfThatMoment) {
    // The server closes the connection as soon as it has accepted it, so the client fails without
    // any action of its own.
    host::ConnectionScript script;
    script.trigger = host::ScriptTrigger::Accepted;
    script.steps = {host::ScriptStep::Close()};
    StartServer(&script);
    SimLinkClient* client = ConnectClient(ChannelTransport::Tcp);
    // The failure arrives some time after Connect has returned, so it must be waited for.
    ASSERT_TRUE(WaitUntil([&] { return client->HasFailed(); }));

    // Marker values, so that an output left unwritten can't pass for a result.
    uint32_t lastError = 0xAAAA, failureCode = 0xBBBB;
    EXPECT_EQ(simlink::ClientLastError(client, &lastError, &failureCode), 1);
    EXPECT_EQ(failureCode, simlink::kStatusLinkFailed);
    EXPECT_EQ(lastError, client->lastError.load());
    // An orderly close afterwards keeps both values.
    client->Close(ChannelFailure::None, 0);
    uint32_t afterError = 0, afterCode = 0;
    simlink::ClientLastError(client, &afterError, &afterCode);
    EXPECT_EQ(afterError, lastError);
    EXPECT_EQ(afterCode, simlink::kStatusLinkFailed);

    // A null client also returns 1, as a real one does, so the return value doesn't tell them
    // apart; only the untouched outputs do.
    uint32_t untouched[2] = {0x1111, 0x2222};
    EXPECT_EQ(simlink::ClientLastError(nullptr, &untouched[0], &untouched[1]), 1);
    EXPECT_EQ(untouched[0], 0x1111u);
    EXPECT_EQ(untouched[1], 0x2222u);
    test_support::CloseWithoutPauses(client);
}

// What the owner had been given at each of its notifications: the messages
// queued at that moment, by kind of notification.
struct NotifyProbe {
    SimLinkClient* client = nullptr;
    std::vector<uint32_t> queuedAtSignal;
    std::vector<uint32_t> queuedAtPost;
};
NotifyProbe probe;

BOOL WINAPI ProbingSetEvent(HANDLE) {
    probe.queuedAtSignal.push_back(probe.client->receiveQueue.count.load());
    return TRUE;
}
BOOL WINAPI ProbingPostMessage(HWND, UINT, WPARAM, LPARAM) {
    probe.queuedAtPost.push_back(probe.client->receiveQueue.count.load());
    return TRUE;
}

// An owner waiting on its event is woken once for a read of many messages,
// with every one of them queued by then; a window owner still gets a posted
// message for each, all after the batch is queued.
TEST_F(ClientTest, OneReadOfManyMessagesSetsTheEventOnceAfterTheyAreQueued) {
    FakeIo io;
    simlink::osCalls.setEvent = &ProbingSetEvent;
    simlink::osCalls.postMessage = &ProbingPostMessage;
    SimLinkClient* client = SimLinkClient::Create(ChannelTransport::Pipe);
    io.Open(*client);
    probe = NotifyProbe{client, {}, {}};
    const HANDLE anyEvent = reinterpret_cast<HANDLE>(0x1234);
    const HWND anyWindow = reinterpret_cast<HWND>(0x5678);
    simlink::StoreNotifyTargets(client, nullptr, anyWindow, 0x8001, anyEvent);

    constexpr uint32_t kMessages = 5, kSize = 20;
    for (uint32_t i = 0; i < kMessages; ++i) {
        const std::vector<uint8_t> message = host::BuildMessage(1, kSize);
        std::memcpy(client->receive.recvEnd + i * kSize, message.data(), kSize);
    }
    io.Complete(*io.Pending(false), 0, kMessages * kSize);
    EXPECT_EQ(probe.queuedAtSignal, std::vector<uint32_t>{kMessages});
    EXPECT_EQ(probe.queuedAtPost, std::vector<uint32_t>(kMessages, kMessages));

    simlink::StoreNotifyTargets(client, nullptr, nullptr, 0, nullptr);
    test_support::CloseWithoutPauses(client);
    io.Complete(*io.Pending(false), simlink::kStatusCancelled, 0, ERROR_OPERATION_ABORTED);
}

}  // namespace
}  // namespace transport_test
