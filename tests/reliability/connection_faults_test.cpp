// Connection faults, and a server that goes while a client is connected.
//
// Connection: one attempt of the open sequence (a client object, its
// Connect, its close procedure) against a pipe that is absent, busy for a
// while, busy for good or gone between the wait and the open, and a TCP port
// that refuses. Server mid-stream: a client opened the module's way, whose
// server sends data and then closes, disconnects its pipe, resets its socket
// in the middle of a message or is killed outright (a server process of its
// own), after which a new open must connect to the restarted server.
#include "reliability_support.h"
#include "closed_port.h"

#include "channel.h"
#include "client.h"
#include "dispatch.h"
#include "held_completions.h"
#include "host_identity.h"
#include "link_server.h"
#include "os_calls.h"
#include "pipe_only_server.h"
#include <simlink/simlink.h>
#include "wire.h"

#include <gtest/gtest.h>

#include <ws2tcpip.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using simlink::ChannelFailure;
using simlink::ChannelTransport;
using simlink::SimLinkClient;

constexpr uint32_t kStatusPending = 0x103;
using simlink::kStatusPipeDisconnected;
constexpr uint32_t kOneSecondEvent = 65;

// ---- the calls an attempt makes, as the call table sees them ----

struct CallLog {
    std::atomic<int> opens{0};
    std::atomic<DWORD> lastOpenError{0};
    std::atomic<int> waits{0};
    std::atomic<bool> lastWaitSucceeded{false};
    std::atomic<DWORD> lastWaitError{0};
    host::LinkServer* stopAfterWait = nullptr;  // the server to take away once the wait returns
};
CallLog callLog;

HANDLE WINAPI LoggedCreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile) {
    HANDLE file = ::CreateFileW(name, access, share, security, disposition, flags, templateFile);
    const DWORD error = file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    ++callLog.opens;
    callLog.lastOpenError = error;
    ::SetLastError(error);
    return file;
}

BOOL WINAPI LoggedWaitNamedPipe(LPCWSTR name, DWORD timeout) {
    const BOOL freed = ::WaitNamedPipeW(name, timeout);
    const DWORD error = freed ? 0 : ::GetLastError();
    ++callLog.waits;
    callLog.lastWaitSucceeded = freed != FALSE;
    callLog.lastWaitError = error;
    // An instance is free; the server goes before the client can open it.
    if (callLog.stopAfterWait != nullptr) callLog.stopAfterWait->Stop();
    ::SetLastError(error);
    return freed;
}

using test_support::ClosedPort;

// ---- Connection ----

enum class Peer {
    NoSuchPipe,
    FreePipe,
    BusyFreedAfterThreeSeconds,
    BusyNeverFreed,
    GoneBetweenWaitAndOpen,
    RefusingPort,
};

struct ConnectCase {
    const char* name;
    Peer peer;
    bool connects;
    int opens;            // CreateFileW calls
    int waits;            // WaitNamedPipeW calls
    DWORD lastOpenError;  // of the last CreateFileW, 0 when it opened
    int rounds;           // after the warm-up
};

void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

const ConnectCase kConnectCases[] = {
    {"UnknownPipeName", Peer::NoSuchPipe, false, 1, 0, ERROR_FILE_NOT_FOUND, 3},
    {"RefusedTcpPort", Peer::RefusingPort, false, 0, 0, 0, 3},
    {"EveryInstanceBusyFreedAfterThreeSeconds", Peer::BusyFreedAfterThreeSeconds, true, 2, 1, 0, 1},
    {"EveryInstanceBusyNeverFreed", Peer::BusyNeverFreed, false, 1, 1, ERROR_PIPE_BUSY, 1},
    {"ServerGoneBetweenWaitAndOpen", Peer::GoneBetweenWaitAndOpen, false, 2, 1, ERROR_FILE_NOT_FOUND, 2},
};

// One attempt as the open sequence makes it: a new client, its Connect, and
// its close procedure. A connected client must also carry a request.
void Attempt(Peer peer, const ConnectCase* expected, double* seconds = nullptr) {
    std::unique_ptr<host::LinkServer> server;
    if (peer != Peer::NoSuchPipe && peer != Peer::RefusingPort) {
        host::LinkServerOptions options = test_support::PipeOnlyServer();
        options.pipeInstances = 2;
        server = std::make_unique<host::LinkServer>(options);
        ASSERT_TRUE(server->Start()) << server->LastError();
    }
    if (peer == Peer::BusyFreedAfterThreeSeconds) {
        ASSERT_TRUE(server->HoldPipeBusy(3s));
    }
    if (peer == Peer::BusyNeverFreed) {
        ASSERT_TRUE(server->HoldPipeBusy(24h));
    }
    if (peer == Peer::GoneBetweenWaitAndOpen) {
        ASSERT_TRUE(server->HoldPipeBusy(300ms));
        callLog.stopAfterWait = server.get();
    }
    const uint16_t closedPort = peer == Peer::RefusingPort ? ClosedPort() : 0;

    callLog.opens = 0;
    callLog.waits = 0;
    callLog.lastOpenError = 0;
    simlink::osCalls.createFile = &LoggedCreateFile;
    simlink::osCalls.waitNamedPipe = &LoggedWaitNamedPipe;
    const bool tcp = peer == Peer::RefusingPort;
    SimLinkClient* client = SimLinkClient::Create(tcp ? ChannelTransport::Tcp : ChannelTransport::Pipe);
    ASSERT_NE(client, nullptr);
    const auto start = std::chrono::steady_clock::now();
    bool connected;
    if (tcp) {
        ASSERT_TRUE(simlink::StartWinsock());
        connected = client->Connect(AF_INET, L"127.0.0.1", std::to_wstring(closedPort).c_str(),
                                    simlink::kRequestAreaCapacity, false);
    } else {
        connected = client->Connect(0, L".", peer == Peer::NoSuchPipe ? L"reliability-no-such-pipe" : L"",
                                    simlink::kRequestAreaCapacity, false);
    }
    if (seconds != nullptr)
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    simlink::osCalls = simlink::DefaultOsCalls();
    callLog.stopAfterWait = nullptr;

    if (connected) {
        EXPECT_EQ(simlink::ClientSubscribeEvent(client, kOneSecondEvent, "1sec"), S_OK);
        EXPECT_TRUE(server->WaitFor(
            [](const host::Recording& r) {
                return !r.connections.empty() && !r.connections.back().subscriptions.empty();
            },
            10s))
            << "the connected client's request never arrived";
        EXPECT_EQ(simlink::ClientClose(client), S_OK);
    } else {
        EXPECT_FALSE(client->pipe.valid());
        EXPECT_FALSE(client->socket.valid());
        EXPECT_EQ(client->refCount.load(), 1) << "a failed connect keeps no reference";
        EXPECT_EQ(simlink::ShutdownClient(client), 0);
    }
    if (server) {
        server->ReleasePipe();
        server->Stop();
    }
    if (expected == nullptr) return;
    EXPECT_EQ(connected, expected->connects);
    EXPECT_EQ(callLog.opens.load(), expected->opens);
    EXPECT_EQ(callLog.waits.load(), expected->waits);
    if (!tcp) {
        EXPECT_EQ(callLog.lastOpenError.load(), expected->lastOpenError);
    }
    // The wait gave up, or it saw an instance free before the server went.
    if (expected->waits != 0) {
        EXPECT_EQ(callLog.lastWaitSucceeded.load(), peer != Peer::BusyNeverFreed);
    }
}

class Connection : public ReliabilityTest, public ::testing::WithParamInterface<ConnectCase> {
protected:
    void TearDown() override {
        simlink::osCalls = simlink::DefaultOsCalls();
        callLog.stopAfterWait = nullptr;
        ReliabilityTest::TearDown();
    }
};

// The attempt ends the way the row says, in bounded time, and leaves nothing:
// no client, channel or socket, no handle and no heap.
TEST_P(Connection, AttemptEndsAsExpectedAndLeavesNothing) {
    const ConnectCase& row = GetParam();
    const int rounds = CiOrSoak(row.rounds, row.rounds * 10);
    double seconds = 0;
    auto attempt = [&] { Attempt(row.peer, &row, &seconds); };
    if (row.rounds >= 3) {
        ExpectStable(rounds, attempt, kExactAllowance);
    } else {
        // Seconds of waiting per round: a quick attempt on a free pipe warms
        // the same paths up.
        ExpectStable(rounds, attempt, [] { Attempt(Peer::FreePipe, nullptr); }, kExactAllowance);
    }
    ReportFigure("attempt time", seconds, "s");
}

INSTANTIATE_TEST_SUITE_P(Attempts, Connection, ::testing::ValuesIn(kConnectCases),
                         CaseName<ConnectCase>);

// ---- Server mid-stream ----

// The server as a process of its own, which can be killed outright.
class ServerProcess {
public:
    ~ServerProcess() { Kill(); }

    bool Start(bool tcp, uint32_t events) {
        static std::atomic<int> serial{0};
        const std::string ready = "Local\\reliability-server-ready-" +
                                  std::to_string(::GetCurrentProcessId()) + "-" +
                                  std::to_string(serial.fetch_add(1));
        simlink::UniqueHandle readyEvent(::CreateEventA(nullptr, TRUE, FALSE, ready.c_str()));
        if (!readyEvent) return false;
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring program(self);
        program.resize(program.find_last_of(L"\\/") + 1);
        program += L"reliability_link_server.exe";
        std::wstring command = L"\"" + program + L"\" " + std::wstring(ready.begin(), ready.end()) + L" " +
                               std::to_wstring(::GetCurrentProcessId()) + L" " + std::to_wstring(events) +
                               (tcp ? L" tcp" : L" pipe");
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info)) {
            return false;
        }
        ::CloseHandle(info.hThread);
        process_.reset(info.hProcess);
        const HANDLE waits[] = {readyEvent.get(), process_.get()};
        return ::WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
    }

    // TerminateProcess: the server's handles are closed by the system, with
    // nothing written or shut down first.
    void Kill() {
        if (!process_) return;
        ::TerminateProcess(process_.get(), 9);
        ::WaitForSingleObject(process_.get(), 30000);
        process_.reset();
    }

private:
    simlink::UniqueHandle process_;
};

// A killed server cannot take its published ports back.
void RemovePublishedPorts() {
    simlink::UniqueRegKey key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, hostsim::kRegistryKey, 0, KEY_SET_VALUE, key.put()) !=
        ERROR_SUCCESS)
        return;
    ::RegDeleteValueW(key.get(), hostsim::kPortValueIPv4);
    ::RegDeleteValueW(key.get(), hostsim::kPortValueIPv6);
}

enum class Via { Pipe, Tcp };
enum class End { Close, Reset, Kill };
// When the next read is posted: before the server's end (it is pending and
// completes with the end), or only after it (the call itself meets the end).
enum class NextRead { Pending, PostedAfterTheEnd };
// Which of the client's operations meets the end first: the read, or a
// request's write started while the read's completion is held back.
enum class Meets { Read, Write };

struct MidStreamCase {
    const char* name;
    Via via;
    End end;
    NextRead nextRead;
    bool partial;  // the end comes in the middle of a message
    ChannelFailure kind;
    uint32_t code;
    Meets first = Meets::Read;
};

void PrintTo(const MidStreamCase& c, std::ostream* out) { *out << c.name; }

// What a server's end is to the client is the same however the client's
// reads happen to be timed, and whichever of its read and a write meets it
// first: a broken pipe is Disconnected with the broken pipe's status, a
// reset connection Disconnected with the reset's status. (A TCP write after
// a graceful close is accepted; what a later one meets is the reset that
// answered it, so that end has no write-first row.)
const MidStreamCase kMidStreamCases[] = {
    {"GracefulClosePipe", Via::Pipe, End::Close, NextRead::Pending, false, ChannelFailure::Disconnected,
     simlink::kStatusPipeBroken},
    {"GracefulClosePipeBeforeTheNextRead", Via::Pipe, End::Close, NextRead::PostedAfterTheEnd, false,
     ChannelFailure::Disconnected, simlink::kStatusPipeBroken},
    {"GracefulCloseTcp", Via::Tcp, End::Close, NextRead::Pending, false, ChannelFailure::PeerClosed,
     simlink::kStatusLinkFailed},
    {"DisconnectNamedPipeAfterData", Via::Pipe, End::Reset, NextRead::Pending, false, ChannelFailure::IoFailed,
     kStatusPipeDisconnected},
    {"TcpResetMidMessage", Via::Tcp, End::Reset, NextRead::Pending, true, ChannelFailure::Disconnected,
     simlink::kStatusConnectionReset},
    {"ServerProcessKilledPipe", Via::Pipe, End::Kill, NextRead::Pending, false, ChannelFailure::Disconnected,
     simlink::kStatusPipeBroken},
    {"ServerProcessKilledTcp", Via::Tcp, End::Kill, NextRead::Pending, false, ChannelFailure::PeerClosed,
     simlink::kStatusLinkFailed},
    {"GracefulClosePipeMetByAWrite", Via::Pipe, End::Close, NextRead::Pending, false, ChannelFailure::Disconnected,
     simlink::kStatusPipeBroken, Meets::Write},
    {"DisconnectNamedPipeMetByAWrite", Via::Pipe, End::Reset, NextRead::Pending, false, ChannelFailure::IoFailed,
     kStatusPipeDisconnected, Meets::Write},
    {"TcpResetMetByAWrite", Via::Tcp, End::Reset, NextRead::Pending, false, ChannelFailure::Disconnected,
     simlink::kStatusConnectionReset, Meets::Write},
};

constexpr uint32_t kEvents = 3;
constexpr size_t kPartialBytes = 10;

// Holds the client's next read once everything the server sent before its
// end is in: queued whole, or held as the start of an incomplete message.
struct ReadGate {
    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
    simlink::UniqueHandle open{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    uint32_t queued = 0;
    size_t partial = 0;

    bool AllIn(SimLinkClient& c) const {
        return QueuedMessages(c) == queued &&
               static_cast<size_t>(c.receive.recvEnd - c.receive.recvNext) == partial;
    }
    // On the completion thread, in PostReceive: the receive state is its own.
    // The client is the read's own, found from its operation: everything
    // may be in before ClientOpen has returned to the test, which on a
    // loaded machine then found the next read posted ungated.
    void MaybeHold(OVERLAPPED* overlapped) {
        if (!armed.load()) return;
        auto& c = *static_cast<SimLinkClient*>(simlink::IoOperation::FromOverlapped(overlapped)->owner);
        if (!AllIn(c)) return;
        armed = false;
        held = true;
        ::WaitForSingleObject(open.get(), 30000);
    }
};
ReadGate gate;

BOOL WINAPI GatedReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    gate.MaybeHold(overlapped);
    return ::ReadFile(file, buffer, size, read, overlapped);
}
int WSAAPI GatedWsaRecv(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags,
                        LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    gate.MaybeHold(overlapped);
    return ::WSARecv(s, buffers, count, received, flags, overlapped, routine);
}

// Opens the module's way: no configuration, the standard pipe first, then
// the ports the server published.
SimLinkClient* OpenClient(HANDLE event) {
    SimLinkClient* client = nullptr;
    EXPECT_EQ(simlink::ClientOpen(&client, "reliability", nullptr, 0, event, simlink::kNoConfiguration), S_OK);
    return client;
}

void RunMidStream(const MidStreamCase& row) {
    const bool tcp = row.via == Via::Tcp;
    std::unique_ptr<host::LinkServer> server;
    ServerProcess process;
    if (row.end == End::Kill) {
        ASSERT_TRUE(process.Start(tcp, kEvents));
    } else {
        host::LinkServerOptions options;
        options.pipeName = tcp ? L"-" : L"";
        options.tcp = tcp;
        options.publishPorts = tcp;
        options.tickInterval = 0ms;
        server = std::make_unique<host::LinkServer>(options);
        host::ConnectionScript script;
        script.trigger = host::ScriptTrigger::AfterOpenReply;
        for (uint32_t n = 1; n <= kEvents; ++n)
            script.steps.push_back(host::ScriptStep::Write(host::BuildEventMessage(kOneSecondEvent, n)));
        if (row.partial) {
            const std::vector<uint8_t> event = host::BuildEventMessage(kOneSecondEvent, kEvents + 1);
            script.steps.push_back(host::ScriptStep::Write({event.begin(), event.begin() + kPartialBytes}));
        }
        server->ScriptNextConnection(script);
        ASSERT_TRUE(server->Start()) << server->LastError();
    }

    gate.queued = 1 + kEvents;
    gate.partial = row.partial ? kPartialBytes : 0;
    gate.armed = row.nextRead == NextRead::PostedAfterTheEnd;
    gate.held = false;
    ::ResetEvent(gate.open.get());
    simlink::osCalls.readFile = &GatedReadFile;
    simlink::osCalls.wsaRecv = &GatedWsaRecv;

    // Bound before the connection is made; holds nothing until asked to.
    std::optional<test_support::HeldCompletions> held;
    if (row.first == Meets::Write) held.emplace();

    Dispatcher owner;
    SimLinkClient* client = OpenClient(owner.event());
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->transport, tcp ? ChannelTransport::Tcp : ChannelTransport::Pipe);

    // Everything the server sends before its end is in, and the client's
    // next read is either pending or held back.
    if (row.nextRead == NextRead::Pending) {
        ASSERT_TRUE(WaitUntil([&] {
            return static_cast<uint32_t>(client->recvOp.overlapped.Internal) == kStatusPending &&
                   gate.AllIn(*client);
        }))
            << "the data never arrived, or no read was left pending";
    } else {
        ASSERT_TRUE(WaitUntil([] { return gate.held.load(); })) << "the read after the data was never posted";
    }

    // The end. A script step runs on the server's thread before
    // ScriptConnection returns, so the handle is gone when it does.
    if (held) held->Hold();
    if (row.end == End::Kill) {
        process.Kill();
    } else {
        host::ConnectionScript end;
        end.trigger = host::ScriptTrigger::Accepted;
        end.steps = {row.end == End::Close ? host::ScriptStep::Close() : host::ScriptStep::Reset()};
        ASSERT_TRUE(server->ScriptConnection(0, end));
    }
    if (held) {
        // The read has met the end; its completion waits while a request's
        // write meets it too, refused at once. The request was committed.
        ASSERT_TRUE(held->WaitForArrival()) << "the pending read never completed";
        const double volts = 12.0;
        EXPECT_EQ(simlink::ClientSetObjectData(client, 128, 0, 0, 1, sizeof volts, &volts), S_OK);
        EXPECT_EQ(client->failureKind.load(), row.kind) << "the write did not meet the end first";
        held->LetGo();
    }
    ::SetEvent(gate.open.get());

    // What came before the end is handed over first, then the failure.
    DispatchRecorder seen;
    const HRESULT result = owner.DispatchUntil(client, &DispatchRecorder::Callback, &seen, [](HRESULT r) { return r != S_OK; });
    EXPECT_TRUE(owner.satisfied()) << "the end never reached dispatch";
    ASSERT_EQ(seen.messages.size(), 1 + kEvents);
    EXPECT_EQ(seen.messages[0].kind, static_cast<uint32_t>(simlink::MessageKind::OpenReply));
    EXPECT_EQ(seen.messages[0].size, host::kOpenReplySize);
    EXPECT_EQ(seen.eventData, (std::vector<uint32_t>{1, 2, 3})) << "each event once, in order, none cut";
    EXPECT_EQ(client->failureKind.load(), row.kind);
    EXPECT_EQ(static_cast<uint32_t>(result), row.code);
    uint32_t lastError = 0, code = 0;
    simlink::ClientLastError(client, &lastError, &code);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(simlink::ClientDispatch(client, &DispatchRecorder::Callback, &seen), result) << "the failure stays";
    EXPECT_EQ(seen.messages.size(), 1 + kEvents) << "nothing handed over twice";
    EXPECT_EQ(simlink::ClientClose(client), S_OK);
    simlink::osCalls = simlink::DefaultOsCalls();

    if (row.end == End::Kill) {
        // The server comes back: a new open connects to it.
        ASSERT_TRUE(AllClientsGone());
        if (tcp) RemovePublishedPorts();
        ASSERT_TRUE(process.Start(tcp, kEvents));
        SimLinkClient* again = OpenClient(owner.event());
        ASSERT_NE(again, nullptr);
        DispatchRecorder after;
        owner.DispatchUntil(again, &DispatchRecorder::Callback, &after,
                            [&](HRESULT r) { return r != S_OK || after.eventData.size() == kEvents; });
        EXPECT_TRUE(owner.satisfied());
        EXPECT_EQ(after.eventData, (std::vector<uint32_t>{1, 2, 3}));
        EXPECT_EQ(simlink::ClientClose(again), S_OK);
        process.Kill();
        if (tcp) RemovePublishedPorts();
    } else {
        const host::Recording recording = server->Snapshot();
        ASSERT_EQ(recording.connections.size(), 1u);
        EXPECT_EQ(recording.connections[0].transport == host::LinkTransport::Pipe, !tcp);
        server->Stop();
    }
}

class ServerMidStream : public ReliabilityTest, public ::testing::WithParamInterface<MidStreamCase> {
protected:
    void TearDown() override {
        ::SetEvent(gate.open.get());
        simlink::osCalls = simlink::DefaultOsCalls();
        RemovePublishedPorts();
        ReliabilityTest::TearDown();
    }
};

// Whatever arrived whole before the server went is dispatched once, in
// order; nothing of a cut message is; then the failure, of the kind and code
// that say how the server went.
TEST_P(ServerMidStream, DataBeforeTheEndIsDispatchedThenTheFailure) {
    const MidStreamCase& row = GetParam();
    ExpectStable(CiOrSoak(2, 20), [&] { RunMidStream(row); }, kExactAllowance);
}

INSTANTIATE_TEST_SUITE_P(Ends, ServerMidStream, ::testing::ValuesIn(kMidStreamCases),
                         CaseName<MidStreamCase>);

}  // namespace
}  // namespace reliability
