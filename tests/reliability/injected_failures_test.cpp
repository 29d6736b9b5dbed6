// Platform failures injected through the client's call table, and heap
// allocations made to fail, each driven through the public operations
// against the stand-in server: what the owner is told, which attempts the
// open sequence made, what the server saw, and that nothing is left behind.
//
// The channel's own reactions (a refused read or write closes it, a failed
// event creation prints its line, a failed bind closes the handle) are
// checked on a channel with fake I/O in the transport tests; here the same
// failures meet the open sequence, requests, dispatch and close for real.
//
// The close procedure's fixed pauses are replaced for these cases by a
// pause that returns as soon as what it waits for has happened: the objects
// of closed clients have gone on their completion threads. A pause of zero
// would race them, and a last client's object still alive at that moment
// rightly keeps Windows Sockets started. The end-to-end tests keep the real
// pauses.
#include "os_calls.h"

#include "allocation_faults.h"
#include "config_environment.h"
#include "link_server.h"
#include "message_queue.h"
#include "open.h"
#include "reliability_support.h"
#include <simlink/simlink.h>
#include "wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using simlink::ChannelFailure;
using simlink::osCalls;
using test_support::AllocationCall;
using test_support::AllocationFault;

// ---- calls of the table that fail on demand ----

enum class Call {
    None,
    CreateEvent,
    ReadFile,
    WsaRecv,
    WriteFile,
    WsaSend,
    Bind,
    WsaStartup,
    GetAddrInfo,
    Socket,
    Connect,
};

constexpr int kEvery = INT_MAX;

// Calls of one entry are counted from 1; calls from..from+count-1 fail with
// `error`, the others reach the real routine.
struct CallFault {
    Call call = Call::None;
    int from = 1;
    int count = 1;
    DWORD error = 0;
};

// Set between cases, when no client exists; read by the fakes on the opening
// thread and on completion threads.
CallFault callFault;
std::atomic<int> callsMade{0};
std::atomic<int> callsFailed{0};

bool Refuse(Call call) {
    if (callFault.call != call) return false;
    const int n = ++callsMade;
    if (n < callFault.from || n - callFault.from >= callFault.count) return false;
    ++callsFailed;
    return true;
}

BOOL Refused(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

int RefusedSocketCall(DWORD error) {
    ::WSASetLastError(static_cast<int>(error));
    return SOCKET_ERROR;
}

HANDLE WINAPI FakeCreateEvent(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial,
                              LPCWSTR name) {
    if (Refuse(Call::CreateEvent)) {
        ::SetLastError(callFault.error);
        return nullptr;
    }
    return ::CreateEventW(security, manual, initial, name);
}

BOOL WINAPI FakeReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                         LPOVERLAPPED overlapped) {
    if (Refuse(Call::ReadFile)) return Refused(callFault.error);
    return ::ReadFile(file, buffer, size, read, overlapped);
}

BOOL WINAPI FakeWriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                          LPOVERLAPPED overlapped) {
    if (Refuse(Call::WriteFile)) return Refused(callFault.error);
    return ::WriteFile(file, buffer, size, written, overlapped);
}

int WSAAPI FakeWsaRecv(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags,
                       LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (Refuse(Call::WsaRecv)) return RefusedSocketCall(callFault.error);
    return ::WSARecv(s, buffers, count, received, flags, overlapped, routine);
}

int WSAAPI FakeWsaSend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags,
                       LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (Refuse(Call::WsaSend)) return RefusedSocketCall(callFault.error);
    return ::WSASend(s, buffers, count, sent, flags, overlapped, routine);
}

int WSAAPI FakeWsaStartup(WORD version, LPWSADATA data) {
    if (Refuse(Call::WsaStartup)) return static_cast<int>(callFault.error);
    return ::WSAStartup(version, data);
}

INT WSAAPI FakeGetAddrInfo(PCWSTR node, PCWSTR service, const ADDRINFOW* hints,
                           PADDRINFOW* result) {
    if (Refuse(Call::GetAddrInfo)) {
        ::WSASetLastError(static_cast<int>(callFault.error));
        return static_cast<INT>(callFault.error);
    }
    return ::GetAddrInfoW(node, service, hints, result);
}

SOCKET WSAAPI FakeSocket(int family, int type, int protocol) {
    if (Refuse(Call::Socket)) {
        ::WSASetLastError(static_cast<int>(callFault.error));
        return INVALID_SOCKET;
    }
    return ::socket(family, type, protocol);
}

int WSAAPI FakeConnect(SOCKET s, const sockaddr* address, int length) {
    if (Refuse(Call::Connect)) return RefusedSocketCall(callFault.error);
    return ::connect(s, address, length);
}

// ---- where allocations are made ----

// Thread marks for allocation faults (0: the opening thread itself).
constexpr uintptr_t kConnectionStart = 1;   // the opening thread, once it bound a handle
constexpr uintptr_t kClientCompletion = 2;  // inside the client's completion routine

std::atomic<LPOVERLAPPED_COMPLETION_ROUTINE> boundRoutine{nullptr};

void CALLBACK MarkedCompletion(DWORD status, DWORD bytes, OVERLAPPED* overlapped) {
    test_support::SetAllocationThreadMark(kClientCompletion);
    boundRoutine.load()(status, bytes, overlapped);
    test_support::SetAllocationThreadMark(0);
}

// Binds the client's handles to a routine that marks the completion thread
// around the client's own. What the client allocates right after a bind
// (StartConnection) is marked as the start of a connection.
BOOL WINAPI MarkingBind(HANDLE handle, LPOVERLAPPED_COMPLETION_ROUTINE routine, ULONG flags) {
    if (Refuse(Call::Bind)) return Refused(callFault.error);
    boundRoutine = routine;
    if (!::BindIoCompletionCallback(handle, &MarkedCompletion, flags)) return FALSE;
    test_support::SetAllocationThreadMark(kConnectionStart);
    return TRUE;
}

// The objects of closed clients (out of the registry) are gone: what the
// close procedure's pauses give the completion threads time for.
bool ClosedClientsGone() {
    int32_t registered = 0;
    for (simlink::SimLinkClient* c = simlink::firstClient; c != nullptr; c = c->nextClient)
        ++registered;
    return simlink::channelCount.load() == registered;
}

void WINAPI PauseUntilClosedClientsGone(DWORD) { WaitUntil(ClosedClientsGone, 10s); }

enum class Site {
    None,
    ClientObject,      // a client of the open sequence
    ReceiveBuffer,     // the 2048 bytes at the start of a connection
    AssemblyRecord,    // the assembly record at the start of a connection
    OpenRequestCopy,   // the flush's copy of the opening request, its holder in the same block
    AssembledReply,    // the buffer the OpenReply is assembled in
    ObjectDataCopy,    // the flush's copy of the first ClientSetObjectData, in one block with its holder
};

// One ClientSetObjectData of the cases: definition 1, object 0, one double.
constexpr uint32_t kObjectDataSize = sizeof(simlink::SetObjectDataRequest) + sizeof(double);

struct AllocationPlan {
    AllocationFault fault;
    bool atRequests;  // armed around the two requests instead of the open
};

AllocationPlan PlanFor(Site site, int from, int count) {
    const auto at = [&](size_t size, uintptr_t mark, bool atRequests = false) {
        return AllocationPlan{{AllocationCall::Malloc, size, mark, from - 1, count}, atRequests};
    };
    switch (site) {
        case Site::None: break;
        case Site::ClientObject: return at(sizeof(simlink::SimLinkClient), 0);
        case Site::ReceiveBuffer: return at(simlink::kReceiveBufferStep, kConnectionStart);
        case Site::AssemblyRecord: return at(sizeof(simlink::MessageAssembly), kConnectionStart);
        // A flushed request's holder and a received message's are built in
        // front of their bytes, in the same block.
        case Site::OpenRequestCopy: return at(simlink::kHolderHeadroom + sizeof(simlink::OpenRequest), 0);
        case Site::AssembledReply: return at(simlink::kHolderHeadroom + host::kOpenReplySize, kClientCompletion);
        // No write is in flight then, so the flush makes a holder of its own.
        case Site::ObjectDataCopy: return at(simlink::kHolderHeadroom + kObjectDataSize, 0, true);
    }
    return {};
}

struct NoMemory {
    Site site = Site::None;
    int from = 1;
    int count = 1;
};

// ---- the cases ----

enum class Setup {
    PipeAndTcp,  // the server on the standard pipe and TCP; default settings, no published ports
    Ipv4Config,  // the same server; a configuration for IPv4 127.0.0.1 at its port
    NoServer,    // nothing listens; default settings
};

struct Outcome {
    HRESULT open = S_OK;
    // One word per attempt: P (pipe), 6 or 4 (TCP family), then + connected,
    // . not tried (no port), or - and the call that failed with its error:
    // "P-bind=87" is a pipe attempt whose bind failed with 87.
    const char* attempts = "P+";
    size_t connections = 1;  // connections the server accepted
    int eventLines = 0;      // "CreateEvent failed" lines printed during the open
    bool reply = true;       // the OpenReply reached the callback
    HRESULT dispatch = S_OK; // once the reply or the failure is there
    HRESULT set1 = S_OK;     // the two ClientSetObjectData calls that follow
    HRESULT set2 = S_OK;
    size_t objectData = 2;   // SetObjectData requests the server recorded
    HRESULT last = S_OK;     // ClientDispatch after the requests
    ChannelFailure kind = ChannelFailure::None;
    std::optional<uint32_t> lastError = 0;  // none: whatever the thread had
    uint32_t failureCode = 0;
};

struct FaultCase {
    const char* name;
    Setup setup;
    CallFault call;
    NoMemory noMemory;
    Outcome expected;
};

constexpr HRESULT Hr(DWORD error) { return HRESULT_FROM_WIN32(error); }
constexpr uint32_t Code(DWORD error) { return static_cast<uint32_t>(HRESULT_FROM_WIN32(error)); }
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(simlink::kCodeOutOfMemory);
constexpr HRESULT kPipeBroken = static_cast<HRESULT>(simlink::kStatusPipeBroken);
constexpr HRESULT kConnectionReset = static_cast<HRESULT>(simlink::kStatusConnectionReset);

std::vector<FaultCase> Cases() {
    using enum Call;
    using enum Setup;
    using Kind = ChannelFailure;
    return {
        // Pipe operations without their events still complete through the
        // completion routine.
        {"NoEventForEitherPipeOperation", PipeAndTcp, {CreateEvent, 1, 2, ERROR_NOT_ENOUGH_MEMORY}, {},
         {.eventLines = 2}},

        // A read or write refused at once fails the connection: the opening
        // request's reservation, the next dispatch or the next request says so.
        // A broken pipe or a reset refused at once is reported as the
        // completion that would have said the same: its status and kind.
        {"PipeReadRefusedAtTheFirstRead", PipeAndTcp, {ReadFile, 1, 1, ERROR_BROKEN_PIPE}, {},
         {.open = kPipeBroken}},
        {"TcpReadRefusedAtTheFirstRead", Ipv4Config, {WsaRecv, 1, 1, WSAECONNRESET}, {},
         {.open = kConnectionReset, .attempts = "4+"}},
        {"PipeReadRefusedAfterTheReply", PipeAndTcp, {ReadFile, 2, 1, ERROR_BROKEN_PIPE}, {},
         {.dispatch = kPipeBroken, .set1 = kPipeBroken, .set2 = kPipeBroken, .objectData = 0,
          .last = kPipeBroken, .kind = Kind::Disconnected, .lastError = ERROR_BROKEN_PIPE,
          .failureCode = simlink::kStatusPipeBroken}},
        // A write refused because the server closed its end: what the read
        // pending there would have said, a broken pipe.
        {"PipeWriteRefusedAtTheOpeningRequest", PipeAndTcp, {WriteFile, 1, 1, ERROR_NO_DATA}, {},
         {.reply = false, .dispatch = kPipeBroken, .set1 = kPipeBroken, .set2 = kPipeBroken, .objectData = 0,
          .last = kPipeBroken, .kind = Kind::Disconnected, .lastError = ERROR_NO_DATA,
          .failureCode = simlink::kStatusPipeBroken}},
        {"TcpWriteRefusedAtTheFirstRequest", Ipv4Config, {WsaSend, 2, 1, WSAENOTCONN}, {},
         {.attempts = "4+", .set2 = Hr(WSAENOTCONN), .objectData = 0, .last = Hr(WSAENOTCONN),
          .kind = Kind::IoFailed, .lastError = WSAENOTCONN, .failureCode = Code(WSAENOTCONN)}},

        // A handle that cannot be bound fails its attempt; the sequence goes on.
        {"BindFailsOnce", PipeAndTcp, {Bind, 1, 1, ERROR_INVALID_PARAMETER}, {},
         {.attempts = "P-bind=87 6. 4. P+", .connections = 2}},
        {"BindFailsEveryTime", PipeAndTcp, {Bind, 1, kEvery, ERROR_INVALID_PARAMETER}, {},
         {.open = E_FAIL, .attempts = "P-bind=87 6. 4. P-bind=87", .connections = 2}},

        // A TCP attempt that cannot connect falls back to the standard pipe.
        {"ConnectRefused", Ipv4Config, {Connect, 1, kEvery, WSAECONNREFUSED}, {},
         {.attempts = "4-connect=10061 P+"}},
        {"AddressNotResolved", Ipv4Config, {GetAddrInfo, 1, kEvery, WSAHOST_NOT_FOUND}, {},
         {.attempts = "4-resolve=11001 P+"}},
        {"NoSocket", Ipv4Config, {Socket, 1, kEvery, WSAEMFILE}, {},
         {.attempts = "4-socket=10024 P+"}},
        // Without Windows Sockets the sequence ends before the TCP attempt.
        {"WindowsSocketsDoNotStart", Ipv4Config, {WsaStartup, 1, kEvery, WSASYSNOTREADY}, {},
         {.open = E_FAIL, .attempts = "4-winsock=10091", .connections = 0}},

        // No client object: the sequence ends there.
        {"NoMemoryForTheFirstClient", PipeAndTcp, {}, {Site::ClientObject, 1, 1},
         {.open = E_FAIL, .attempts = "P-client=8", .connections = 0}},
        {"NoMemoryForTheSecondClient", NoServer, {}, {Site::ClientObject, 2, 1},
         {.open = E_FAIL, .attempts = "P-open=2 6-client=8", .connections = 0}},
        // No receive state at the start of a connection: a failed attempt.
        {"NoMemoryForTheFirstReceiveBuffer", PipeAndTcp, {}, {Site::ReceiveBuffer, 1, 1},
         {.attempts = "P-start=8 6. 4. P+", .connections = 2}},
        {"NoMemoryForAnyReceiveBuffer", PipeAndTcp, {}, {Site::ReceiveBuffer, 1, kEvery},
         {.open = E_FAIL, .attempts = "P-start=8 6. 4. P-start=8", .connections = 2}},
        {"NoMemoryForTheFirstAssemblyRecord", PipeAndTcp, {}, {Site::AssemblyRecord, 1, 1},
         {.attempts = "P-start=8 6. 4. P+", .connections = 2}},
        // The opening request cannot be flushed: the open fails, the client is closed.
        {"NoMemoryToCopyTheOpeningRequest", PipeAndTcp, {}, {Site::OpenRequestCopy, 1, 1},
         {.open = E_FAIL}},
        // No buffer for an assembled message closes the channel with OutOfMemory.
        {"NoMemoryForTheAssembledReply", PipeAndTcp, {}, {Site::AssembledReply, 1, 1},
         {.reply = false, .dispatch = kOutOfMemory, .set1 = kOutOfMemory, .set2 = kOutOfMemory,
          .objectData = 0, .last = kOutOfMemory, .kind = Kind::OutOfMemory,
          .lastError = std::nullopt, .failureCode = simlink::kCodeOutOfMemory}},
        // A request whose flush cannot copy it stays and goes with the next flush.
        {"NoMemoryToCopyARequestOnce", PipeAndTcp, {}, {Site::ObjectDataCopy, 1, 1}, {}},
    };
}

const char* StageWord(simlink::ConnectStage stage) {
    using enum simlink::ConnectStage;
    switch (stage) {
        case None: return "none";
        case StartWinsock: return "winsock";
        case CreateClient: return "client";
        case OpenPipe: return "open";
        case WaitPipe: return "wait";
        case ResolveAddress: return "resolve";
        case CreateSocket: return "socket";
        case ConnectSocket: return "connect";
        case BindCompletion: return "bind";
        case StartConnection: return "start";
    }
    return "?";
}

std::string AttemptWord(const simlink::ConnectAttempt& attempt) {
    std::string word = attempt.transport == simlink::ChannelTransport::Pipe ? "P"
                       : attempt.family == AF_INET6                        ? "6"
                                                                           : "4";
    if (attempt.connected) return word + "+";
    if (attempt.failure.stage == simlink::ConnectStage::None) return word + ".";
    return word + "-" + StageWord(attempt.failure.stage) + "=" +
           std::to_string(attempt.failure.error);
}

// The attempts of an open as words, through the open sequence's observer.
class AttemptWords final : public simlink::OpenObserver {
public:
    void AttemptEnded(const simlink::ConnectAttempt& attempt) override {
        words += (words.empty() ? "" : " ") + AttemptWord(attempt);
    }
    std::string words;
};

void CountReplies(const void* message, uint32_t size, void* context) {
    uint32_t kind = 0;
    if (simlink::ReadMessageKind(message, size, &kind) &&
        kind == static_cast<uint32_t>(simlink::MessageKind::OpenReply))
        ++*static_cast<int*>(context);
}

class InjectedFailures : public ReliabilityTest {
protected:
    void SetUp() override {
        // The allocation faults' import slots are taken over once, up front.
        ASSERT_TRUE(test_support::AllocationFaultsAvailable());
        osCalls.createEvent = &FakeCreateEvent;
        osCalls.readFile = &FakeReadFile;
        osCalls.writeFile = &FakeWriteFile;
        osCalls.wsaRecv = &FakeWsaRecv;
        osCalls.wsaSend = &FakeWsaSend;
        osCalls.bindIoCompletionCallback = &MarkingBind;
        osCalls.wsaStartup = &FakeWsaStartup;
        osCalls.getAddrInfo = &FakeGetAddrInfo;
        osCalls.socket = &FakeSocket;
        osCalls.connect = &FakeConnect;
        osCalls.sleep = &PauseUntilClosedClientsGone;
    }
    void TearDown() override {
        test_support::DisarmAllocationFault();
        callFault = {};
        osCalls = simlink::DefaultOsCalls();
        ReliabilityTest::TearDown();
    }

    // One run of a case with a server of its own: open, the reply or the
    // failure, two requests, a dispatch, close; then the server must have
    // seen every connection end.
    void Run(const FaultCase& c, simlink::testing::ConfigEnvironment& environment) {
        std::optional<host::LinkServer> started;
        if (c.setup != Setup::NoServer) {
            host::LinkServerOptions options;
            options.tickInterval = 0ms;
            started.emplace(options);
            ASSERT_TRUE(started->Start()) << started->LastError();
        }
        host::LinkServer* server = started ? &*started : nullptr;
        uint32_t index = simlink::kNoConfiguration;
        if (c.setup == Setup::Ipv4Config) {
            index = 1;
            environment.WriteFile(simlink::ConfigFolder::CurrentDirectory,
                                  simlink::testing::SectionHeader(index) +
                                      "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort=" +
                                      std::to_string(server->PortIPv4()) + "\r\n");
        }

        const Outcome& expected = c.expected;
        const AllocationPlan plan = PlanFor(c.noMemory.site, c.noMemory.from, c.noMemory.count);
        const bool allocationFault = c.noMemory.site != Site::None;
        int allocationsFailed = 0;
        const auto disarm = [&] {
            allocationsFailed += test_support::FailedAllocations();
            test_support::DisarmAllocationFault();
        };
        callFault = c.call;
        callsMade = 0;
        callsFailed = 0;
        attempts_.words.clear();
        test_support::SetAllocationThreadMark(0);

        ::testing::internal::CaptureStdout();
        if (allocationFault && !plan.atRequests) test_support::ArmAllocationFault(plan.fault);
        auto* const unset = reinterpret_cast<simlink::SimLinkClient*>(1);
        simlink::SimLinkClient* client = unset;
        const HRESULT opened =
            simlink::ObservedClientOpen(&client, "faults", nullptr, 0, nullptr, index, &attempts_);
        // A fault of the completion thread waits for the reply to come.
        if (plan.fault.threadMark != kClientCompletion) disarm();
        const std::string output = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(opened, expected.open);
        EXPECT_EQ(attempts_.words, expected.attempts);
        std::string lines;
        for (int i = 0; i < expected.eventLines; ++i)
            lines += "CreateEvent failed with " + std::to_string(c.call.error) + ".\n";
        EXPECT_EQ(output, lines);

        if (opened != S_OK) {
            EXPECT_EQ(client, nullptr);
        } else if (client == nullptr || client == unset) {
            ADD_FAILURE() << "opened without a client";
        } else {
            int replies = 0;
            HRESULT dispatched = E_FAIL;
            WaitUntil([&] {
                dispatched = simlink::ClientDispatch(client, &CountReplies, &replies);
                return dispatched == expected.dispatch && (replies > 0) == expected.reply;
            });
            EXPECT_EQ(dispatched, expected.dispatch);
            EXPECT_EQ(replies, expected.reply ? 1 : 0);
            disarm();

            // The reply can be dispatched before the completion of the open's own
            // write has run on the client's thread. The rows count the writes
            // started by the requests themselves, so the requests wait until no
            // write is in flight: one queued behind it would be started (and
            // refused) later, on the completion thread. A channel that failed
            // meanwhile (a loaded machine lets the failure come first) ignores
            // that completion, so its write stays "in flight" until the close;
            // it starts no write again either.
            EXPECT_TRUE(WaitUntil([&] {
                if (!client->sendLockReady()) return true;
                auto guard = client->sendLock->lock();
                return !client->sending || client->state.load() != simlink::ChannelState::Open;
            })) << "the open's write never ended on the open channel";
            if (allocationFault && plan.atRequests) test_support::ArmAllocationFault(plan.fault);
            const double values[] = {1.5, 2.5};
            HRESULT sets[2];
            for (int i = 0; i < 2; ++i)
                sets[i] = simlink::ClientSetObjectData(client, 1, 0, 0, 1, sizeof(double), &values[i]);
            disarm();
            EXPECT_EQ(sets[0], expected.set1);
            EXPECT_EQ(sets[1], expected.set2);
            if (expected.objectData > 0) {
                EXPECT_TRUE(server->WaitFor(
                    [&](const host::Recording& r) {
                        return !r.connections.empty() &&
                               r.connections.back().objectData.size() == expected.objectData;
                    },
                    10s))
                    << "the server did not record the object data";
            }

            EXPECT_EQ(simlink::ClientDispatch(client, &CountReplies, &replies), expected.last);
            uint32_t lastError = 0xFFFFFFFF;
            uint32_t failureCode = 0xFFFFFFFF;
            simlink::ClientLastError(client, &lastError, &failureCode);
            if (expected.lastError) {
                EXPECT_EQ(lastError, *expected.lastError);
            }
            EXPECT_EQ(failureCode, expected.failureCode);
            EXPECT_EQ(client->failureKind.load(), expected.kind);
            EXPECT_EQ(simlink::ClientClose(client), S_OK);
        }
        disarm();

        if (c.call.call != Call::None) {
            EXPECT_GT(callsFailed.load(), 0) << "the call never failed";
        }
        if (allocationFault) {
            EXPECT_GT(allocationsFailed, 0) << "no allocation failed";
        }
        if (server) ExpectEveryConnectionEnded(*server, expected.connections);
    }

    // The client's handles are closed on every path: the server sees each
    // connection it accepted end.
    static void ExpectEveryConnectionEnded(const host::LinkServer& server, size_t connections) {
        const bool ended = server.WaitFor(
            [&](const host::Recording& r) {
                if (r.connections.size() != connections) return false;
                for (const host::ConnectionInfo& info : r.connections)
                    if (info.state == host::ConnectionState::Open) return false;
                return true;
            },
            10s);
        std::string seen;
        for (const host::ConnectionInfo& info : server.Snapshot().connections)
            seen += std::string(" ") + host::TransportName(info.transport) +
                    (info.state == host::ConnectionState::Open ? " open" : " ended");
        EXPECT_TRUE(ended) << "the server saw:" << seen << "; expected " << connections
                           << " connections, all ended. The server's last error: "
                           << server.LastError();
    }

    AttemptWords attempts_;
};

// Each case runs once to warm up and then in rounds: every round leaves no
// client, channel or started Windows Sockets behind, and the process's
// handles and heap come back. Enough rounds that one receive buffer (or one
// handle) left behind per round exceeds the census allowance.
TEST_F(InjectedFailures, EachFailureEndsAsItMustAndLeavesNothingBehind) {
    constexpr int kRounds = 30;
    static_assert(kRounds * simlink::kReceiveBufferStep > kHeapAllowance);
    static_assert(kRounds > kHandleAllowance);
    for (const FaultCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        simlink::testing::ConfigEnvironment environment;
        ExpectStable(kRounds, [&] { Run(c, environment); });
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace reliability
