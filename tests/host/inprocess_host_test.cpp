#include "inprocess_host.h"

#include "inprocess_records.h"

#include "case_name.h"
#include "raw_client.h"

#include "host_identity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

// The module's side is played here by plain functions that record what the
// host hands them, so each host behaviour is seen without the real client.
namespace {

using test_support::CaseName;

using namespace std::chrono_literals;
using host::InProcessHost;
using host::InProcessOptions;
using host::LinkServer;
using host::LinkServerOptions;
using host::LinkTransport;
using host::Recording;
using hosttest::RawStream;

using host::AddressOf;
using host::AllocateFn;
using host::ReleaseFn;
using host::RemoveFn;
using host::ReturnFn;
using host::RoutineAt;
using host::SendFn;
using host::AttachRecordOut;
using host::LinkCommandRecord;
using host::LinkHandshakeRecord;

// What the fake module saw.
struct FakeModule {
    std::vector<std::array<void*, 3>> dispatchCalls;
    std::vector<AttachRecordOut> attaches;
    // Keeps both the address and a copy: release needs the address the host handed out, and the
    // copy stays readable whatever happens to that memory.
    struct Delivery {
        uint32_t linkId, connectionId, size;
        void* data;
        std::vector<uint8_t> bytes;
    };
    std::vector<Delivery> deliveries;
    int32_t attachAnswer = 1;
};
// The fakes use this without a null check, so it must be set for as long as a host exists.
FakeModule* gModule = nullptr;

long FakeDispatch(void* client, void* callback, void* context) {
    gModule->dispatchCalls.push_back({client, callback, context});
    return 0;
}
// Accepts only the first record, and only with size 48 and version 2. The record is stored before
// the test, so size() == 1 means this is the first call, and refused calls count too: two good
// attaches give 1, then 0. The copy takes the whole struct whatever the size field says, so the
// host must pass a full record even when it claims 40.
int32_t FakeAttach(const void* record) {
    AttachRecordOut a;
    std::memcpy(&a, record, sizeof a);
    gModule->attaches.push_back(a);
    return (a.size == 48 && a.version == 2 && gModule->attaches.size() == 1) ? gModule->attachAnswer : 0;
}
// Copies the message but doesn't release it; a test must do that through releaseMessage, or Audit
// still counts it as out.
void FakeDeliver(uint32_t linkId, uint32_t connectionId, uint32_t size, void* data) {
    auto* p = static_cast<uint8_t*>(data);
    gModule->deliveries.push_back({linkId, connectionId, size, data, std::vector<uint8_t>(p, p + size)});
}

// SendMessageW returns after the window has handled the message, so record can live on the
// caller's stack and the host's answer is in it on return.
LRESULT Send(HWND window, void* record) {
    return ::SendMessageW(window, hostsim::kLinkWindowMessage, hostsim::kLinkWindowWParam,
                          reinterpret_cast<LPARAM>(record));
}

class InProcessHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        gModule = &module_;
        LinkServerOptions options;
        options.pipeName = hosttest::TestPipeName(L"inproc");
        options.tcp = false;
        options.tickInterval = 0ms;
        server_ = std::make_unique<LinkServer>(options);
        ASSERT_TRUE(server_->Start()) << server_->LastError();
    }
    void TearDown() override {
        // The host goes first, while the server it was given and the fake module both still exist.
        host_.reset();
        gModule = nullptr;
    }

    void MakeHost(InProcessOptions options = {}) {
        host_ = std::make_unique<InProcessHost>(*server_, options);
        ASSERT_TRUE(host_->ok());
        window_ = ::FindWindowW(hostsim::kMainWindowClass, nullptr);
        ASSERT_EQ(window_, static_cast<HWND>(host_->window()));
    }

    // A pipe connection that got its OpenReply; returns its linkId.
    uint32_t OpenConnection(RawStream& pipe) {
        EXPECT_TRUE(pipe.OpenPipe(server_->PipeName()));
        EXPECT_TRUE(pipe.Write(host::BuildOpenRequest("inproc", 1)));
        std::vector<uint8_t> reply = pipe.Read(host::kOpenReplySize);
        EXPECT_EQ(reply.size(), host::kOpenReplySize);
        // A short reply gives 0 instead of a read past its end. The checks above are EXPECT
        // because a fatal gtest assertion can't be used in a function that returns a value.
        return reply.size() == host::kOpenReplySize ? host::ReadU32(reply.data(), 300) : 0;
    }

    // connectionId is the client's own half of the link. Later calls must name the same pair,
    // which is why the tests pass linkId and 7 together.
    LinkHandshakeRecord HandshakeFor(uint32_t linkId, uint32_t connectionId = 7) {
        return LinkHandshakeRecord{32, 1, linkId, connectionId, AddressOf(&FakeAttach), AddressOf(&FakeDeliver)};
    }

    FakeModule module_;
    std::unique_ptr<LinkServer> server_;
    std::unique_ptr<InProcessHost> host_;
    HWND window_ = nullptr;
};

TEST_F(InProcessHostTest, CommandFiveGetsTheRemoveRoutineAndCommandFourIsDispatchedFromPump) {
    MakeHost();
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window_, &pid);
    EXPECT_EQ(pid, ::GetCurrentProcessId());

    LinkCommandRecord get{24, 5, 0, 0};
    Send(window_, &get);
    ASSERT_EQ(get.routine, AddressOf(InProcessHost::RemoveRoutineAddress()));

    host_->Pump();
    EXPECT_TRUE(module_.dispatchCalls.empty());  // nothing kept yet

    LinkCommandRecord add{24, 4, 0, AddressOf(&FakeDispatch)};
    Send(window_, &add);
    host_->Pump();
    host_->Pump();
    ASSERT_EQ(module_.dispatchCalls.size(), 2u);
    EXPECT_EQ(module_.dispatchCalls[0][0], nullptr);
    EXPECT_EQ(reinterpret_cast<intptr_t>(module_.dispatchCalls[0][1]), -2);
    EXPECT_EQ(reinterpret_cast<intptr_t>(module_.dispatchCalls[0][2]), -3);

    // The remove routine withdraws only the routine that was kept.
    auto remove = RoutineAt<RemoveFn>(get.routine);
    // Send was never kept, so the answer is 0 and FakeDispatch stays registered.
    EXPECT_EQ(remove(reinterpret_cast<void*>(&Send)), 0);
    EXPECT_EQ(remove(reinterpret_cast<void*>(&FakeDispatch)), 1);
    host_->Pump();
    EXPECT_EQ(module_.dispatchCalls.size(), 2u);

    host::InProcessRecording r = host_->Snapshot();
    ASSERT_EQ(r.controls.size(), 2u);
    EXPECT_EQ(r.controls[0].command, 5u);
    EXPECT_EQ(r.controls[1].routine, AddressOf(&FakeDispatch));
    EXPECT_EQ(r.removeCalls, 2u);
    EXPECT_EQ(r.dispatchCalls, 2u);
}

TEST_F(InProcessHostTest, UnansweredCommandFiveLeavesTheRoutineZero) {
    InProcessOptions options;
    options.answerGetRemoveRoutine = false;
    MakeHost(options);
    LinkCommandRecord get{24, 5, 0, 0};
    Send(window_, &get);
    EXPECT_EQ(get.routine, 0u);
    EXPECT_EQ(host_->Snapshot().controls.size(), 1u);
}

// The whole link: attach during the handshake, a request in a lent buffer
// handled like one from the pipe, an event delivered from Pump instead of the
// pipe, and every buffer and message handed back once.
TEST_F(InProcessHostTest, HandshakeAttachesAndTheLinkCarriesRequestsAndMessages) {
    MakeHost();
    RawStream pipe;
    uint32_t linkId = OpenConnection(pipe);
    ASSERT_NE(linkId, 0u);
    LinkHandshakeRecord hs = HandshakeFor(linkId);
    Send(window_, &hs);

    // No Pump is needed: by default the host calls attach while the handshake message is being
    // handled.
    ASSERT_EQ(module_.attaches.size(), 1u);
    const AttachRecordOut& a = module_.attaches[0];
    EXPECT_EQ(a.size, 48u);
    EXPECT_EQ(a.version, 2u);
    EXPECT_EQ(a.linkId, linkId);
    EXPECT_EQ(a.connectionId, 7u);
    for (uint64_t routine : {a.allocateRequest, a.returnRequest, a.sendRequest, a.releaseMessage})
        EXPECT_NE(routine, 0u);
    EXPECT_EQ(host_->Snapshot().attachResults, std::vector<int32_t>{1});
    ASSERT_TRUE(server_->WaitFor([](const Recording& r) { return r.connections[0].inProcessAttached; }, 5s));

    // A subscription built in a lent buffer, the way a client builds it.
    auto allocate = RoutineAt<AllocateFn>(a.allocateRequest);
    auto send = RoutineAt<SendFn>(a.sendRequest);
    auto release = RoutineAt<ReleaseFn>(a.releaseMessage);
    void* buffer = allocate(linkId, 7, 276);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(buffer)[100], 0xA5);  // lent memory is not zeroed for the client
    std::vector<uint8_t> subscribe = host::BuildSubscribeEventRequest(2, 65, "1sec");
    std::memcpy(buffer, subscribe.data(), subscribe.size());
    // Sending ends the loan, so the buffer isn't returned as well; the clean ledger at the end
    // depends on that.
    EXPECT_EQ(send(linkId, 7, 276, buffer), 1);
    Recording r = server_->Snapshot();
    // Entry 0 is the OpenRequest from the pipe, entry 1 the subscription. There is no wait here,
    // since send has the request handled before it returns.
    ASSERT_EQ(r.requests.size(), 2u);
    EXPECT_EQ(r.requests[1].via, LinkTransport::InProcess);
    EXPECT_EQ(r.requests[1].connection, 0u);
    ASSERT_EQ(r.connections[0].subscriptions.size(), 1u);

    // The tick's event goes to deliver, from Pump only.
    server_->Tick();
    EXPECT_TRUE(module_.deliveries.empty());
    host_->Pump();
    ASSERT_EQ(module_.deliveries.size(), 1u);
    const auto& d = module_.deliveries[0];
    EXPECT_EQ(d.linkId, linkId);
    EXPECT_EQ(d.connectionId, 7u);
    ASSERT_EQ(d.size, host::kEventMessageSize);
    EXPECT_EQ(host::ReadU32(d.bytes.data(), 8), 4u);
    EXPECT_EQ(host::ReadU32(d.bytes.data(), 16), 65u);
    EXPECT_TRUE(pipe.ReadSome(64, 200ms).empty());  // nothing more on the pipe

    EXPECT_FALSE(host_->Audit().clean());  // the message is still out
    EXPECT_EQ(release(linkId, 7, d.data), 1);
    host::LinkLedger ledger = host_->Audit();
    EXPECT_TRUE(ledger.clean()) << ledger.Describe();
    EXPECT_EQ(ledger.lent, 1u);
    EXPECT_EQ(ledger.sent, 1u);
    EXPECT_EQ(ledger.delivered, 1u);
    EXPECT_EQ(ledger.released, 1u);
}

TEST_F(InProcessHostTest, LedgerCatchesDoubleEndsUnknownAddressesAndOutstandingBuffers) {
    MakeHost();
    RawStream pipe;
    uint32_t linkId = OpenConnection(pipe);
    LinkHandshakeRecord hs = HandshakeFor(linkId);
    Send(window_, &hs);
    ASSERT_EQ(module_.attaches.size(), 1u);
    const AttachRecordOut& a = module_.attaches[0];
    auto allocate = RoutineAt<AllocateFn>(a.allocateRequest);
    auto giveBack = RoutineAt<ReturnFn>(a.returnRequest);
    auto send = RoutineAt<SendFn>(a.sendRequest);
    auto release = RoutineAt<ReleaseFn>(a.releaseMessage);

    // Each buffer meets a different end: one is given back, one is never ended properly, one is
    // sent with a wrong size.
    void* returned = allocate(linkId, 7, 44);
    void* kept = allocate(linkId, 7, 44);
    void* overrun = allocate(linkId, 7, 44);
    ASSERT_NE(returned, nullptr);
    EXPECT_EQ(giveBack(linkId, 7, returned), 1);
    // Two buffers are still out at this point, and that isn't a fault by itself.
    EXPECT_TRUE(host_->Audit().faults.empty());
    EXPECT_EQ(giveBack(linkId, 7, returned), 0);  // returned twice
    EXPECT_EQ(send(linkId, 7, 44, returned), 0);  // sent after its return
    int local = 0;
    EXPECT_EQ(release(linkId, 7, &local), 0);     // never delivered
    EXPECT_EQ(release(linkId, 7, kept), 0);       // lent, not delivered
    EXPECT_EQ(send(linkId, 7, 45, overrun), 0);   // more than was lent: not read past its end
    // A link is the pair: either half alone names no attached client.
    EXPECT_EQ(allocate(linkId, 8, 44), nullptr);
    EXPECT_EQ(allocate(linkId + 1, 7, 44), nullptr);

    host::LinkLedger ledger = host_->Audit();
    EXPECT_FALSE(ledger.clean());
    // Seven refused calls, seven faults: the second return, the send after it, two releases, the
    // oversized send and two allocations for unknown links.
    EXPECT_EQ(ledger.faults.size(), 7u) << ledger.Describe();
    EXPECT_EQ(server_->Snapshot().requests.size(), 1u);  // the OpenRequest alone
    // The refused send of 45 bytes has ended the loan of overrun, or this would be 2.
    EXPECT_EQ(ledger.outstandingLent, 1u);  // `kept` never ended
}

struct AttachCase {
    const char* name;
    InProcessOptions options;
    std::vector<int32_t> results;  // what the fake module's attach answered, call by call
    size_t recordSize;             // the size field it was shown
};

// gtest finds this by argument-dependent lookup and prints the name instead of the struct's raw
// bytes.
void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.name; }

// Each case changes one option and leaves the others at their defaults. attachTwice gives {1, 0}
// because FakeAttach accepts only its first call.
const AttachCase kAttachCases[] = {
    {"BadSizeIsRefused", InProcessOptions{.attachSize = 40}, {0}, 40},
    {"BadVersionIsRefused", InProcessOptions{.attachVersion = 1}, {0}, 48},
    {"SecondAttachIsRefused", InProcessOptions{.attachTwice = true}, {1, 0}, 48},
    {"AttachFromPump", InProcessOptions{.attachDuringSend = false}, {1}, 48},
};

class InProcessAttachTest : public InProcessHostTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(InProcessAttachTest, AttachOptionsShowTheModuleWhatTheySay) {
    const AttachCase& c = GetParam();
    MakeHost(c.options);
    RawStream pipe;
    uint32_t linkId = OpenConnection(pipe);
    LinkHandshakeRecord hs = HandshakeFor(linkId);
    Send(window_, &hs);
    // With attachDuringSend off, the handshake only leaves the attach pending until the next Pump.
    if (!c.options.attachDuringSend) {
        EXPECT_TRUE(module_.attaches.empty());
        host_->Pump();
    }
    ASSERT_EQ(module_.attaches.size(), c.results.size());
    EXPECT_EQ(module_.attaches[0].size, c.recordSize);
    EXPECT_EQ(host_->Snapshot().attachResults, c.results);

    // Refused: the connection's messages stay on the pipe.
    bool attached = c.results[0] == 1;
    // The subscription goes through the pipe in every case, so only the route of the resulting
    // event depends on the attach.
    ASSERT_TRUE(pipe.Write(host::BuildSubscribeEventRequest(2, 65, "1sec")));
    // The server takes requests off the pipe in its own time, so Tick has to wait until both, open
    // and subscribe, are recorded. Otherwise there may be no subscription yet for it to serve.
    ASSERT_TRUE(server_->WaitFor([](const Recording& r) { return r.requests.size() == 2; }, 5s));
    server_->Tick();
    host_->Pump();
    EXPECT_EQ(module_.deliveries.size(), attached ? 1u : 0u);
    if (!attached) {
        EXPECT_EQ(pipe.Read(host::kEventMessageSize).size(), host::kEventMessageSize);
    } else {
        // Without this the delivered message would still be out and the audit below would fail.
        auto release = RoutineAt<ReleaseFn>(module_.attaches[0].releaseMessage);
        release(linkId, 7, module_.deliveries[0].data);
    }
    EXPECT_TRUE(host_->Audit().clean()) << host_->Audit().Describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, InProcessAttachTest, ::testing::ValuesIn(kAttachCases),
                         CaseName<AttachCase>);

TEST_F(InProcessHostTest, AllocateCanAnswerNullAndAnUnknownLinkIdAttachesNothing) {
    InProcessOptions options;
    options.allocateReturnsNull = true;
    MakeHost(options);
    RawStream pipe;
    uint32_t linkId = OpenConnection(pipe);

    LinkHandshakeRecord stranger = HandshakeFor(linkId + 1000);
    Send(window_, &stranger);
    EXPECT_TRUE(module_.attaches.empty());

    LinkHandshakeRecord hs = HandshakeFor(linkId);
    Send(window_, &hs);
    ASSERT_EQ(module_.attaches.size(), 1u);
    auto allocate = RoutineAt<AllocateFn>(module_.attaches[0].allocateRequest);
    EXPECT_EQ(allocate(linkId, 7, 276), nullptr);
    host::LinkLedger ledger = host_->Audit();
    // An allocation answered with null is counted apart from lent and isn't a fault.
    EXPECT_EQ(ledger.nullLent, 1u);
    EXPECT_EQ(ledger.lent, 0u);
    ASSERT_EQ(ledger.faults.size(), 1u) << ledger.Describe();  // the stranger's handshake
}

}  // namespace
