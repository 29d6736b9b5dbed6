#include "requests.h"

#include "battery_definition.h"
#include "close_without_pauses.h"
#include "host_identity.h"
#include "link_server.h"
#include "pipe_only_server.h"
#include <simlink/simlink.h>
#include "transport_fixture.h"
#include "wire.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace transport_test {
namespace {

using simlink::ChannelFailure;
using simlink::ChannelTransport;
using simlink::ReserveResult;
using simlink::SimLinkClient;

constexpr HRESULT kTextTooLong = static_cast<HRESULT>(simlink::kTextTooLong);

// The sequence number is the fourth 32-bit word of the header, after size, protocol version and
// type. It is copied out because a byte pointer promises no alignment.
uint32_t SequenceOf(const uint8_t* request) {
    uint32_t sequence;
    std::memcpy(&sequence, request + 12, sizeof sequence);
    return sequence;
}

// Both conditions matter: with the write position reset but old bytes left behind, the next
// request would carry them in the parts of its fields that it doesn't fill.
bool AreaIsEmpty(const SimLinkClient& client) {
    const simlink::RequestArea& area = client.requestArea;
    return area.writePos == area.start &&
           std::all_of(std::begin(area.bytes), std::end(area.bytes), [](uint8_t b) { return b == 0; });
}

class RequestTest : public TransportTest {
protected:
    // The client is closed while the server still runs, so the server's stop is not what ends the
    // connection. Either may be null, when a test makes its own client or setup stopped early.
    void TearDown() override {
        if (client) test_support::CloseWithoutPauses(client);
        if (server) server->Stop();
        TransportTest::TearDown();
    }
    // A client connected over the standard pipe to the stand-in host.
    void ConnectToServer() {
        host::LinkServerOptions options;
        options.tickInterval = 0ms;
        server = std::make_unique<host::LinkServer>(options);
        ASSERT_TRUE(server->Start()) << server->LastError();
        client = SimLinkClient::Create(ChannelTransport::Pipe);
        ASSERT_TRUE(client->Connect(0, nullptr, nullptr, 41088, false));
    }
    // Waits for at least this many requests. After ten seconds it records a failure and returns
    // what has arrived, so callers check the size before they index.
    std::vector<host::RecordedRequest> WaitForRequests(size_t count) {
        EXPECT_TRUE(server->WaitFor([&](const host::Recording& r) { return r.requests.size() >= count; }, 10s));
        return server->Snapshot().requests;
    }
    std::unique_ptr<host::LinkServer> server;
    SimLinkClient* client = nullptr;
};

// The opening request that ClientOpen sends reaches the server byte for
// byte: header, application name in its 256-byte field, the fixed words.
TEST_F(RequestTest, OpenRequestArrivesByteForByte) {
    server = std::make_unique<host::LinkServer>(test_support::PipeOnlyServer());
    ASSERT_TRUE(server->Start()) << server->LastError();
    SimLinkClient* opened = nullptr;
    // ClientOpen creates the client itself. The fixture's pointer stays null, and the test closes
    // this one with ClientClose.
    ASSERT_EQ(simlink::ClientOpen(&opened, "abc", nullptr, 0, nullptr, simlink::kNoConfiguration), S_OK);
    EXPECT_TRUE(AreaIsEmpty(*opened));

    // 296 is 0x128, the size in the first header word: 16 bytes of header, 256 of name up to
    // offset 272, and 24 left for the fixed words.
    std::vector<uint8_t> expected(296, 0);
    const uint32_t head[] = {0x128, hostsim::kProtocolVersion, 0xF0000001, 1};
    std::memcpy(expected.data(), head, sizeof head);
    std::memcpy(expected.data() + 16, "abc", 3);
    std::memcpy(expected.data() + 272, hostsim::kOpenFixedWords, sizeof hostsim::kOpenFixedWords);
    const auto requests = WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, expected);
    // The server's own builder must agree with the bytes laid out by hand above.
    EXPECT_EQ(requests[0].raw, host::BuildOpenRequest("abc", 1));
    EXPECT_EQ(simlink::ClientClose(opened), S_OK);
}

TEST_F(RequestTest, OperationsArriveInOrderWithRisingSequenceNumbers) {
    ConnectToServer();
    const double volts = 24.0;
    EXPECT_EQ(simlink::ClientSubscribeEvent(client, 65, "1sec"), S_OK);
    // Every number field has a value of its own, so that a field left out or
    // written into another shows.
    EXPECT_EQ(simlink::ClientDefineDatum(client, 128, "ELECTRICAL BATTERY VOLTAGE", "Volts", 4, 0.25f, 0xFFFFFFFF),
              S_OK);
    // A count of 0 is sent as one element.
    EXPECT_EQ(simlink::ClientSetObjectData(client, 129, 3, 1, 0, 8, &volts), S_OK);
    EXPECT_TRUE(AreaIsEmpty(*client));

    const auto requests = WaitForRequests(3);
    ASSERT_EQ(requests.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(requests[i].parsed.ok()) << host::ParseErrorText(requests[i].parsed.error);
        EXPECT_EQ(requests[i].parsed.header.sequence, i + 1);
    }
    const auto* subscribe = requests[0].parsed.As<host::SubscribeEventFields>();
    ASSERT_NE(subscribe, nullptr);
    EXPECT_EQ(subscribe->eventId, 65u);
    EXPECT_EQ(subscribe->eventName, "1sec");
    const auto* define = requests[1].parsed.As<host::DefineDatumFields>();
    ASSERT_NE(define, nullptr);
    test_support::ExpectBatteryVoltageDefinition(*define, 0.25f);
    ASSERT_EQ(requests[2].raw.size(), 44u);
    const auto* data = requests[2].parsed.As<host::SetObjectDataFields>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->definitionId, 129u);
    EXPECT_EQ(data->objectId, 3u);
    EXPECT_EQ(data->flags, 1u);
    EXPECT_EQ(data->elementCount, 1u);
    EXPECT_EQ(data->elementSize, 8u);
    EXPECT_EQ(0, std::memcmp(data->data.data(), &volts, 8));
}

// Text too long for its field: the request is given back, nothing is sent,
// and its sequence number is spent.
TEST_F(RequestTest, TooLongTextIsGivenBackWithItsNumberSpent) {
    ConnectToServer();
    // One character too many: the field has 256 bytes and the last is needed for the terminating
    // zero, so 255 is the longest text that fits.
    const std::string longText(256, 'u');
    // A datum has two text fields, and each is tried alone, so a check missing on one of them
    // shows.
    const std::function<HRESULT()> operations[] = {
        [&] { return simlink::ClientDefineDatum(client, 1, "V", longText.c_str(), 4, 0.0f, 0); },
        [&] { return simlink::ClientDefineDatum(client, 1, longText.c_str(), "Volts", 4, 0.0f, 0); },
        [&] { return simlink::ClientSubscribeEvent(client, 65, longText.c_str()); },
    };
    uint32_t spent = 0;
    for (const auto& operation : operations) {
        EXPECT_EQ(operation(), kTextTooLong);
        EXPECT_TRUE(AreaIsEmpty(*client));
        // Each refused request still uses up one number; the counter is not turned back when the
        // room is returned.
        EXPECT_EQ(client->sequenceCounter, ++spent);
    }
    // Three numbers are spent by now, so this one carries 4. It is also the first request the
    // server sees, which shows that nothing was sent for 1 to 3.
    EXPECT_EQ(simlink::ClientSubscribeEvent(client, 65, std::string(255, 'e').c_str()), S_OK);
    const auto requests = WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].parsed.header.type, static_cast<uint32_t>(host::RequestType::SubscribeEvent));
    EXPECT_EQ(requests[0].parsed.header.sequence, spent + 1);
}

TEST_F(RequestTest, AreaHoldsExactlyItsCapacity) {
    ConnectToServer();
    // 36 bytes go to the header and the fixed fields, so this is the largest data that fills the
    // area to its last byte.
    const uint32_t fits = simlink::kRequestAreaCapacity - 36;
    // One byte more than fits, so the refused call also points to data of the size it states.
    std::vector<uint8_t> data(fits + 1);
    // Since 7 is odd, the pattern repeats only after 256 bytes, so data shifted by a smaller
    // distance would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);

    // The size is checked before a reservation, so unlike a text that is too long this refusal
    // spends no number.
    EXPECT_EQ(simlink::ClientSetObjectData(client, 3, 0, 0, 1, fits + 1, data.data()), E_FAIL);
    EXPECT_EQ(client->sequenceCounter, 0u);  // nothing reserved
    EXPECT_TRUE(AreaIsEmpty(*client));
    EXPECT_EQ(simlink::ClientSetObjectData(client, 3, 0, 0, 1, fits, data.data()), S_OK);

    const auto requests = WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].raw.size(), simlink::kRequestAreaCapacity);
    EXPECT_EQ(requests[0].parsed.header.sequence, 1u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + fits, requests[0].raw.begin() + 36));
}

// For tests that need no server. They create their clients themselves and must also release them.
class RequestUnitTest : public TransportTest {};

struct SizeRow {
    const char* name;
    uint32_t elementCount;
    uint32_t elementSize;
    bool withData;
    HRESULT expected;
};

// Sizes that would wrap around in 32 bits, and missing data, are refused
// before anything is reserved.
TEST_F(RequestUnitTest, SetObjectDataRefusesSizesBeyond32Bits) {
    // What 32-bit arithmetic would make of these: 0x10000 * 0x10000 gives 0. 0xFFFFFFF0 + 36 gives
    // 20. A count of 0 stands for one element, so 0xFFFFFFDC + 36 gives 0. The largest product
    // gives 1. Each would look small enough to fit the area.
    const SizeRow rows[] = {
        {"product is 2^32", 0x10000, 0x10000, true, E_FAIL},
        {"header pushes past 2^32", 1, 0xFFFFFFF0, true, E_FAIL},
        {"total exactly 2^32", 0, 0xFFFFFFDC, true, E_FAIL},
        {"largest product", 0xFFFFFFFF, 0xFFFFFFFF, true, E_FAIL},
        {"data missing", 1, 8, false, E_INVALIDARG},
    };
    SimLinkClient* client = SimLinkClient::Create(ChannelTransport::Tcp);
    // Only 64 bytes exist, so the refusal has to come before any copying.
    const uint8_t data[64] = {};
    for (const SizeRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(simlink::ClientSetObjectData(client, 1, 0, 0, row.elementCount, row.elementSize,
                                               row.withData ? data : nullptr),
                  row.expected);
        EXPECT_EQ(client->sequenceCounter, 0u);
        EXPECT_TRUE(AreaIsEmpty(*client));
    }
    // The client was never opened, so it needs no close; unlinking and dropping its one reference
    // ends it.
    simlink::UnlinkClient(client);
    client->Release();
}

// The operations answer a null client with E_FAIL, while the lower steps of returning, committing
// and flushing answer 1, their value for nothing done.
TEST_F(RequestUnitTest, NullClientIsRefused) {
    const double value = 1.0;
    EXPECT_EQ(simlink::ClientDefineDatum(nullptr, 1, "a", "b", 4, 0.0f, 0), E_FAIL);
    EXPECT_EQ(simlink::ClientSetObjectData(nullptr, 1, 0, 0, 1, 8, &value), E_FAIL);
    EXPECT_EQ(simlink::ClientSubscribeEvent(nullptr, 1, "1sec"), E_FAIL);
    EXPECT_EQ(simlink::ReserveRequest(nullptr, 16).result, ReserveResult::NoClient);
    uint8_t buffer[16];
    EXPECT_EQ(simlink::ReturnRequest(nullptr, buffer, 16), 1);
    EXPECT_EQ(simlink::CommitRequest(nullptr), 1);
    EXPECT_EQ(simlink::FlushRequests(nullptr), 1);
}

TEST_F(RequestUnitTest, SequenceNumbersStartAtOneAndSkipZero) {
    SimLinkClient* client = SimLinkClient::Create(ChannelTransport::Tcp);
    simlink::Reservation first = simlink::ReserveRequest(client, 36);
    ASSERT_NE(first.buffer, nullptr);
    EXPECT_EQ(SequenceOf(first.buffer), 1u);
    EXPECT_EQ(simlink::ReturnRequest(client, first.buffer, 36), 0);
    // The next number would be 0 after the wrap; it is skipped and 1 is handed out again.
    client->sequenceCounter = 0xFFFFFFFF;
    simlink::Reservation wrapped = simlink::ReserveRequest(client, 36);
    ASSERT_NE(wrapped.buffer, nullptr);
    EXPECT_EQ(SequenceOf(wrapped.buffer), 1u);
    EXPECT_EQ(wrapped.buffer, client->requestArea.start);  // the given-back room is used again
    // Nothing but the latest reservation can be given back into the area.
    uint8_t foreign[36];
    EXPECT_EQ(simlink::ReturnRequest(client, foreign, 36), 1);
    EXPECT_EQ(simlink::ReturnRequest(client, wrapped.buffer, 36), 0);
    EXPECT_TRUE(AreaIsEmpty(*client));
    // Nor a place above the reserved part, where a stale reservation was.
    EXPECT_EQ(simlink::ReturnRequest(client, wrapped.buffer + 36, 36), 1);
    EXPECT_TRUE(AreaIsEmpty(*client));
    simlink::UnlinkClient(client);
    client->Release();
}

// One way for a channel to fail, and the result the operations must then give.
struct FailureRow {
    const char* name;
    bool zeroByteRead;  // else a Close with `code`
    uint32_t code;
    HRESULT expected;
};

// After the channel failed every operation reports its code, if it is a
// failure code, and builds nothing.
TEST_F(RequestUnitTest, AfterAFailureOperationsReturnTheRecordedCode) {
    // 0 and 5 read as success when taken as an HRESULT, so E_FAIL replaces them; otherwise a
    // caller would believe that its request had gone out. The other two codes are passed on as
    // they are.
    const FailureRow rows[] = {
        {"peer closed", true, 0, static_cast<HRESULT>(simlink::kStatusLinkFailed)},
        {"no code", false, 0, E_FAIL},
        {"not a failure code", false, 5, E_FAIL},
        {"abort", false, simlink::kCodeAbort, static_cast<HRESULT>(simlink::kCodeAbort)},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        FakeIo io;
        SimLinkClient* client = SimLinkClient::Create(ChannelTransport::Pipe);
        io.Open(*client);
        // A read that completes with no bytes and no error means that the other side has closed.
        if (row.zeroByteRead)
            io.Complete(*io.Pending(false), 0, 0);
        else
            client->Close(ChannelFailure::IoFailed, row.code);
        ASSERT_TRUE(client->HasFailed());
        const double value = 1.0;
        EXPECT_EQ(simlink::ClientSubscribeEvent(client, 65, "1sec"), row.expected);
        EXPECT_EQ(simlink::ClientDefineDatum(client, 1, "a", "b", 4, 0.0f, 0), row.expected);
        EXPECT_EQ(simlink::ClientSetObjectData(client, 1, 0, 0, 1, 8, &value), row.expected);
        // The failure is noticed before a number is taken or room reserved, which is why the
        // counter stays 0 and no write is pending.
        EXPECT_EQ(simlink::ReserveRequest(client, 16).result, ReserveResult::LinkFailed);
        EXPECT_EQ(client->sequenceCounter, 0u);
        EXPECT_EQ(io.Count(true), 0u);
        io.CloseAndRelease(*client);
    }
}

// A channel closed without a failure refuses the flush: the operation still
// succeeds, and the area is emptied all the same.
TEST_F(RequestUnitTest, FlushOnAClosedChannelDropsTheRequests) {
    FakeIo io;
    SimLinkClient* client = SimLinkClient::Create(ChannelTransport::Tcp);
    io.Open(*client);
    // A close with no failure kind doesn't count as failed, so the operation below still reserves,
    // takes number 1 and fills its request before the channel turns the flush down.
    client->Close(ChannelFailure::None, 0);
    EXPECT_EQ(simlink::ClientSubscribeEvent(client, 65, "1sec"), S_OK);
    EXPECT_EQ(client->sequenceCounter, 1u);
    EXPECT_TRUE(AreaIsEmpty(*client));
    EXPECT_EQ(io.Count(true), 0u);
    io.CloseAndRelease(*client);
}

// A write refused at once closes the channel, and that close notifies the
// owner. The flush runs under the request lock, so the close must wait until
// the lock is released: while the owner is notified, another thread can take
// the lock.
namespace notify_probe {
// Kept here so that the test can wait for the thread and close its handle after the operation has
// returned.
HANDLE taker = nullptr;  // a thread that takes the request lock once
bool lockFreeWhileNotified = false;
int notifications = 0;

// The null client keeps this thread away from the client under test. The probe works only while
// ReserveRequest takes the lock before it looks at the client; otherwise it would report the lock
// free at all times.
DWORD WINAPI TakeRequestLock(LPVOID) {
    simlink::ReserveRequest(nullptr, 0);  // takes and releases the request lock
    return 0;
}

// Runs in place of SetEvent, at the moment of the notification. The lock is tried from a second
// thread because some kinds of lock let their owner in again. If it is held, the taker can't
// finish, the wait ends after five seconds and the flag stays false, so the test fails instead of
// hanging.
BOOL WINAPI ProbingSetEvent(HANDLE event) {
    ++notifications;
    taker = ::CreateThread(nullptr, 0, &TakeRequestLock, nullptr, 0, nullptr);
    lockFreeWhileNotified = ::WaitForSingleObject(taker, 5000) == WAIT_OBJECT_0;
    return ::SetEvent(event);
}
}  // namespace notify_probe

TEST_F(RequestUnitTest, RefusedWriteNotifiesTheOwnerOutsideTheRequestLock) {
    FakeIo io;
    io.writeError = ERROR_NO_DATA;
    SimLinkClient* client = SimLinkClient::Create(ChannelTransport::Pipe);
    io.Open(*client);
    simlink::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    simlink::StoreNotifyTargets(client, nullptr, nullptr, 0, event.get());
    simlink::osCalls.setEvent = &notify_probe::ProbingSetEvent;

    EXPECT_EQ(simlink::ClientSubscribeEvent(client, 65, "1sec"), S_OK);
    // Should the lock have been held, the taker finishes only now.
    ASSERT_NE(notify_probe::taker, nullptr);
    ::WaitForSingleObject(notify_probe::taker, INFINITE);
    ::CloseHandle(notify_probe::taker);

    EXPECT_EQ(notify_probe::notifications, 1);
    EXPECT_TRUE(notify_probe::lockFreeWhileNotified);
    EXPECT_EQ(client->failureKind.load(), ChannelFailure::Disconnected);
    EXPECT_EQ(client->failureCode.load(), simlink::kStatusPipeBroken);
    io.CloseAndRelease(*client);
}

// ---- the in-process link's request side, against fake simulator routines ----

struct SimulatorCall {
    enum Kind { Allocate, Return, Send } kind;
    uint32_t linkId;
    uint32_t connectionId;
    uint32_t size;
    void* buffer;
};

// Records each call and lends memory that it keeps until the test ends, so a request can still be
// read after it was sent or returned. With lend false, Allocate answers null.
struct FakeSimulator {
    bool lend = true;
    std::vector<SimulatorCall> calls;
    std::vector<std::unique_ptr<uint8_t[]>> buffers;  // the simulator's memory

    // The routines are plain function pointers without a context argument, so they find their
    // simulator here. It must be set before a client uses them.
    static FakeSimulator* current;
    static void* Allocate(uint32_t linkId, uint32_t connectionId, uint32_t length) {
        void* buffer = nullptr;
        if (current->lend) {
            current->buffers.emplace_back(new uint8_t[length]);
            std::memset(current->buffers.back().get(), 0xCD, length);  // the client must zero it
            buffer = current->buffers.back().get();
        }
        current->calls.push_back({SimulatorCall::Allocate, linkId, connectionId, length, buffer});
        return buffer;
    }
    static int32_t Return(uint32_t linkId, uint32_t connectionId, void* buffer) {
        current->calls.push_back({SimulatorCall::Return, linkId, connectionId, 0, buffer});
        return 0;
    }
    static int32_t Send(uint32_t linkId, uint32_t connectionId, uint32_t size, void* buffer) {
        current->calls.push_back({SimulatorCall::Send, linkId, connectionId, size, buffer});
        return 0;
    }
    size_t Count(SimulatorCall::Kind kind) const {
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                                 [&](const SimulatorCall& c) { return c.kind == kind; }));
    }
};
FakeSimulator* FakeSimulator::current = nullptr;

class InProcessRequestTest : public TransportTest {
protected:
    // The channel is opened as well, so that a request that wrongly went through it, or fell back
    // to it, shows as a pending write in io.
    void SetUp() override {
        FakeSimulator::current = &simulator;
        client = SimLinkClient::Create(ChannelTransport::Pipe);
        io.Open(*client);
        client->inProcess.linkId = 9;
        client->inProcess.allocateRequest = &FakeSimulator::Allocate;
        client->inProcess.returnRequest = &FakeSimulator::Return;
        client->inProcess.sendRequest = &FakeSimulator::Send;
        client->inProcess.attached = true;
    }
    // The client goes first, so that a routine called while it closes still finds its simulator.
    void TearDown() override {
        io.CloseAndRelease(*client);
        FakeSimulator::current = nullptr;
        TransportTest::TearDown();
    }
    FakeSimulator simulator;
    FakeIo io;
    SimLinkClient* client = nullptr;
};

TEST_F(InProcessRequestTest, RequestGoesToTheSimulatorWithoutTheChannel) {
    EXPECT_EQ(simlink::ClientSubscribeEvent(client, 65, "1sec"), S_OK);
    ASSERT_EQ(simulator.calls.size(), 2u);
    const SimulatorCall allocate = simulator.calls[0], send = simulator.calls[1];
    EXPECT_EQ(allocate.kind, SimulatorCall::Allocate);
    // 276 bytes are 16 of header, 4 of event id and 256 of name.
    EXPECT_EQ(allocate.size, 276u);
    EXPECT_EQ(allocate.linkId, 9u);
    EXPECT_EQ(allocate.connectionId, client->connectionId.load());
    EXPECT_EQ(send.kind, SimulatorCall::Send);
    EXPECT_EQ(send.size, 276u);
    // The request was built in the lent memory itself and is sent from there, without a copy.
    EXPECT_EQ(send.buffer, allocate.buffer);
    const auto* bytes = static_cast<const uint8_t*>(send.buffer);
    const host::ParsedRequest parsed = host::ParseRequest(bytes, 276);
    EXPECT_TRUE(parsed.ok()) << host::ParseErrorText(parsed.error);  // zero-filled, not 0xCD
    EXPECT_EQ(parsed.header.sequence, 1u);
    EXPECT_EQ(io.Count(true), 0u);
    // Once sent, the buffer belongs to the simulator again and is off the client's list.
    EXPECT_TRUE(client->externalBuffers.empty());
    EXPECT_TRUE(AreaIsEmpty(*client));
}

// The simulator's buffer comes filled with its own bytes: the reservation
// hands it out zeroed, with nothing but its sequence number set.
TEST_F(InProcessRequestTest, LentBufferIsHandedOutZeroedWithItsSequenceNumber) {
    uint8_t* lent = simlink::ReserveRequest(client, 36).buffer;
    ASSERT_NE(lent, nullptr);
    ASSERT_EQ(simulator.calls.size(), 1u);
    EXPECT_EQ(lent, simulator.calls[0].buffer);
    std::vector<uint8_t> expected(36, 0);
    expected[12] = 1;  // the first sequence number, little-endian
    EXPECT_EQ(std::vector<uint8_t>(lent, lent + 36), expected);
    // A lent buffer stays on the client's list until it is sent or given back, so the test returns
    // it.
    EXPECT_EQ(simlink::ReturnRequest(client, lent, 36), 0);
}

// The two calls are Allocate and Return: the refused request never reaches Send, and the simulator
// gets back the very buffer it lent.
TEST_F(InProcessRequestTest, TooLongTextGivesTheLentBufferBack) {
    EXPECT_EQ(simlink::ClientSubscribeEvent(client, 65, std::string(300, 'x').c_str()), kTextTooLong);
    ASSERT_EQ(simulator.calls.size(), 2u);
    EXPECT_EQ(simulator.calls[1].kind, SimulatorCall::Return);
    EXPECT_EQ(simulator.calls[1].buffer, simulator.calls[0].buffer);
    EXPECT_TRUE(client->externalBuffers.empty());
    EXPECT_EQ(io.Count(true), 0u);
}

// The simulator is asked once; its null sends the request into the client's own area, and from
// there it leaves as one write of the full 276 bytes.
TEST_F(InProcessRequestTest, NoLentBufferFallsBackToTheChannel) {
    simulator.lend = false;
    EXPECT_EQ(simlink::ClientSubscribeEvent(client, 65, "1sec"), S_OK);
    EXPECT_EQ(simulator.Count(SimulatorCall::Allocate), 1u);
    EXPECT_EQ(simulator.Count(SimulatorCall::Send), 0u);
    ASSERT_EQ(io.Count(true), 1u);
    EXPECT_EQ(io.Pending(true)->bytes.size(), 276u);
}

// An empty area makes the flush report 1, yet lent buffers still go, in the
// order reserved; giving one back keeps the others' order.
TEST_F(InProcessRequestTest, EmptyFlushStillHandsOverLentBuffers) {
    uint8_t* lent[3];
    for (uint8_t*& buffer : lent) {
        buffer = simlink::ReserveRequest(client, 36).buffer;
        ASSERT_NE(buffer, nullptr);
    }
    // The middle buffer is accepted, although it isn't the latest. In the client's own area only
    // the latest reservation can be given back.
    EXPECT_EQ(simlink::ReturnRequest(client, lent[1], 36), 0);
    EXPECT_EQ(simulator.calls.back().kind, SimulatorCall::Return);
    EXPECT_EQ(simulator.calls.back().buffer, lent[1]);

    // The record now holds three Allocate calls, one Return and two Send calls, so the last two
    // entries are the buffers sent, first lent[0] and then lent[2].
    EXPECT_EQ(simlink::FlushRequests(client), 1);
    ASSERT_EQ(simulator.Count(SimulatorCall::Send), 2u);
    EXPECT_EQ(simulator.calls[simulator.calls.size() - 2].buffer, lent[0]);
    EXPECT_EQ(simulator.calls.back().buffer, lent[2]);
    EXPECT_TRUE(client->externalBuffers.empty());
    EXPECT_EQ(io.Count(true), 0u);
}

}  // namespace
}  // namespace transport_test
