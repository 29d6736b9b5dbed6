// The tap in this process between a raw client and the stand-in link server:
// every byte of both directions arrives unchanged and as it comes, over each
// pair of transports; the tap's trace equals the server's own, record for
// record; sixteen clients at once keep their own connections; and a server
// that goes away ends its own pair only.
#include "tap.h"

#include "link_server.h"
#include "traffic_trace.h"
#include "wire_server.h"

#include "case_name.h"
#include "raw_client.h"
#include "server_process.h"
#include "wait_until.h"

#include "run_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using taptest::ReadFileText;
using taptest::TempFolder;
using taptest::Unique;

using namespace std::chrono_literals;
using host::LinkTransport;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 20s;

std::wstring TempFile(const wchar_t* what) { return TempFolder() + Unique(what) + L".txt"; }

std::vector<Json> JsonLines(const std::string& text) {
    std::vector<Json> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) lines.push_back(Json::parse(text.substr(at, end - at)));
        at = end + 1;
    }
    return lines;
}

// A trace line without what differs between two views of one record: the
// moment it was taken and the transport of the side that took it.
Json SameRecord(Json line) {
    line.erase("time");
    line.erase("via");
    return line;
}

std::string Endings(const tap::Tap& tap) {
    std::string text;
    for (const tap::TapAccount::Ending& e : tap.Account().endings)
        text += "connection " + std::to_string(e.connection) + ": " + e.reason + "\n";
    return text;
}

void Append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// The stand-in server in this process, with its own trace and every byte of
// every message it lets go.
class TracedServer {
public:
    explicit TracedServer(bool pipe) : tracePath_(TempFile(L"tap-server-trace")) {
        traceFile_ = ::_wfopen(tracePath_.c_str(), L"wb");
        trace_.emplace(traceFile_);
        host::LinkServerOptions options;
        options.pipeName = pipe ? L"\\\\.\\pipe\\" + Unique(L"tap-test-server") : L"-";
        options.tcp = !pipe;
        options.pipeInstances = 32;  // a pipe instance for each of the tap's connections
        options.tickInterval = 0ms;
        options.traffic = [this, tap = trace_->Tap()](const host::LinkTraffic& record) {
            tap(record);
            if (record.direction != host::TrafficDirection::ToClient) return;
            std::lock_guard guard(lock_);
            Append(sent_[record.connection], Bytes(record.data, record.data + record.size));
        };
        server_.emplace(options);
    }
    ~TracedServer() {
        server_.reset();
        std::fclose(traceFile_);
        ::DeleteFileW(tracePath_.c_str());
    }

    host::LinkServer& server() { return *server_; }
    Bytes SentTo(size_t connection) {
        std::lock_guard guard(lock_);
        return sent_[connection];
    }
    // Stops the server and gives its trace.
    std::vector<Json> Trace() {
        server_->Stop();
        std::fflush(traceFile_);
        return JsonLines(ReadFileText(tracePath_));
    }

private:
    const std::wstring tracePath_;
    std::FILE* traceFile_ = nullptr;
    std::optional<host::TrafficTrace> trace_;
    std::mutex lock_;
    std::map<size_t, Bytes> sent_;  // guarded by lock_
    std::optional<host::LinkServer> server_;
};

// A tap in this process, its trace and transcript in files of their own.
class TestTap {
public:
    TestTap(tap::ListenOptions listen, tap::ServerTarget server)
        : pipeName(listen.pipe), tracePath_(TempFile(L"tap-trace")), textPath_(TempFile(L"tap-text")) {
        trace_ = ::_wfopen(tracePath_.c_str(), L"wb");
        text_ = ::_wfopen(textPath_.c_str(), L"wb");
        tap::TapOptions options;
        options.listen = std::move(listen);
        options.server = std::move(server);
        options.trace = trace_;
        options.text = text_;
        tap_.emplace(options);
    }
    ~TestTap() {
        tap_.reset();
        std::fclose(trace_);
        std::fclose(text_);
        ::DeleteFileW(tracePath_.c_str());
        ::DeleteFileW(textPath_.c_str());
    }
    tap::Tap& operator*() { return *tap_; }
    tap::Tap* operator->() { return &*tap_; }
    std::wstring pipe() const { return L"\\\\.\\pipe\\" + pipeName; }

    // Stops the tap and gives its trace and transcript.
    std::vector<Json> Trace() {
        tap_->Stop();
        std::fflush(trace_);
        return JsonLines(ReadFileText(tracePath_));
    }
    std::string Text() {
        tap_->Stop();
        std::fflush(text_);
        return ReadFileText(textPath_);
    }

    const std::wstring pipeName;

private:
    const std::wstring tracePath_, textPath_;
    std::FILE* trace_ = nullptr;
    std::FILE* text_ = nullptr;
    std::optional<tap::Tap> tap_;
};

tap::ListenOptions ListenOn(const std::wstring& pipe) {
    tap::ListenOptions listen;
    listen.pipe = pipe;
    listen.tcp = true;
    return listen;
}

tap::ServerTarget PipeTarget(const std::wstring& fullName) {
    tap::ServerTarget target;
    target.kind = tap::ServerTarget::Kind::Pipe;
    target.port = fullName.substr(std::wstring(L"\\\\.\\pipe\\").size());
    return target;
}

tap::ServerTarget TcpTarget(uint16_t port) {
    tap::ServerTarget target;
    target.kind = tap::ServerTarget::Kind::Tcp;
    target.address = L"127.0.0.1";
    target.port = std::to_wstring(port);
    return target;
}

bool OpenThrough(hosttest::RawStream& client, LinkTransport side, TestTap& tap) {
    switch (side) {
    case LinkTransport::Pipe: return client.OpenPipe(tap.pipe());
    case LinkTransport::Tcp4: return client.OpenTcp(AF_INET, tap->listener().portIPv4());
    default: return client.OpenTcp(AF_INET6, tap->listener().portIPv6());
    }
}

struct PairCase {
    const char* name;
    LinkTransport clientSide;  // where the client reaches the tap
    bool serverPipe;           // how the tap reaches the server
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class TapBetween : public ::testing::TestWithParam<PairCase> {};

TEST_P(TapBetween, EveryByteBothWaysUnchangedAndTheTraceAsTheServers) {
    const PairCase& pair = GetParam();
    TracedServer server(pair.serverPipe);
    ASSERT_TRUE(server.server().Start()) << server.server().LastError();
    TestTap tap(ListenOn(Unique(L"tap-test-tap")),
                pair.serverPipe ? PipeTarget(server.server().PipeName()) : TcpTarget(server.server().PortIPv4()));
    std::string error;
    ASSERT_TRUE(tap->Start(&error)) << error;
    if (pair.clientSide == LinkTransport::Tcp6 && tap->listener().portIPv6() == 0) GTEST_SKIP() << "no IPv6 loopback";

    hosttest::RawStream client;
    ASSERT_TRUE(OpenThrough(client, pair.clientSide, tap)) << client.error();
    const double volts = 21.5;
    const std::vector<Bytes> requests = {
        host::BuildOpenRequest("tap test", 1), host::BuildSubscribeEventRequest(2, 65, "1sec"),
        host::BuildDefineDatumRequest(3, 128, "ELECTRICAL BATTERY VOLTAGE", "Volts", host::kDataTypeFloat64, 0.0f,
                                      host::kUnassignedDatumId),
        host::BuildSetObjectDataRequest(4, 128, 0, 0, 1, sizeof volts, &volts)};
    Bytes written;

    // Ten bytes of the open request reach the server before the rest is
    // sent: the tap forwards what comes, never waiting for a whole record.
    const Bytes& open = requests[0];
    ASSERT_TRUE(client.Write(Bytes(open.begin(), open.begin() + 10)));
    ASSERT_TRUE(server.server().WaitFor(
        [](const host::Recording& r) { return !r.connections.empty() && r.connections[0].bytesReceived == 10; },
        kWait));
    ASSERT_TRUE(client.Write(Bytes(open.begin() + 10, open.end()))) << Endings(*tap);
    Append(written, open);
    Bytes received = client.Read(host::kOpenReplySize, kWait);
    ASSERT_EQ(received.size(), host::kOpenReplySize)
        << Endings(*tap) << "client end " << static_cast<int>(client.end()) << " error " << client.error();

    // The rest in one write, then two events.
    Bytes rest;
    for (size_t i = 1; i < requests.size(); ++i) Append(rest, requests[i]);
    ASSERT_TRUE(client.Write(rest));
    Append(written, rest);
    ASSERT_TRUE(server.server().WaitFor([](const host::Recording& r) { return r.requests.size() == 4; }, kWait));
    server.server().Tick();
    server.server().Tick();
    Append(received, client.Read(2 * host::kEventMessageSize, kWait));
    client.Close();
    ASSERT_TRUE(tap->WaitFor([](const tap::TapAccount& a) { return a.endings.size() == 1; }, kWait));
    EXPECT_EQ(tap->Account().endings[0].reason, "the client closed the connection");

    // Both directions, byte for byte.
    Bytes framed;
    for (const host::RecordedRequest& r : server.server().Snapshot().requests) Append(framed, r.raw);
    EXPECT_EQ(framed, written);
    EXPECT_EQ(received, server.SentTo(0));
    EXPECT_EQ(received.size(), host::kOpenReplySize + 2 * host::kEventMessageSize);

    // The tap's trace is the server's, record for record.
    const std::vector<Json> serverTrace = server.Trace();
    const std::vector<Json> tapTrace = tap.Trace();
    ASSERT_EQ(serverTrace.size(), 7u);
    ASSERT_EQ(tapTrace.size(), serverTrace.size());
    for (size_t i = 0; i < tapTrace.size(); ++i) {
        EXPECT_EQ(SameRecord(tapTrace[i]), SameRecord(serverTrace[i])) << i;
        EXPECT_EQ(tapTrace[i]["via"], host::TransportName(pair.clientSide)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, TapBetween,
                         ::testing::Values(PairCase{"PipeToPipe", LinkTransport::Pipe, true},
                                           PairCase{"TcpToPipe", LinkTransport::Tcp4, true},
                                           PairCase{"TcpToTcp", LinkTransport::Tcp6, false}),
                         test_support::CaseName<PairCase>);

// The transcript: the workbench's lines, one per record, under the connection's number.
TEST(TapText, TheWorkbenchLinesOfEachRecord) {
    TracedServer server(true);
    ASSERT_TRUE(server.server().Start()) << server.server().LastError();
    TestTap tap(ListenOn(Unique(L"tap-text-tap")), PipeTarget(server.server().PipeName()));
    std::string error;
    ASSERT_TRUE(tap->Start(&error)) << error;
    hosttest::RawStream client;
    ASSERT_TRUE(client.OpenPipe(tap.pipe()));
    ASSERT_TRUE(client.Write(host::BuildOpenRequest("texted", 1)));
    ASSERT_EQ(client.Read(host::kOpenReplySize, kWait).size(), host::kOpenReplySize);
    const std::string text = tap.Text();
    EXPECT_NE(text.find("connection 0: pipe, sent Open seq 1 applicationName \"texted\""), std::string::npos) << text;
    EXPECT_NE(text.find("connection 0: pipe, received OpenReply"), std::string::npos) << text;
}

// Sixteen clients at once, each through a connection of its own: each gets
// the reply to its own open, and the server sees sixteen connections.
TEST(TapClients, SixteenAtOnceEachOnItsOwnConnection) {
    constexpr size_t kClients = 16;
    TracedServer server(true);
    ASSERT_TRUE(server.server().Start()) << server.server().LastError();
    TestTap tap(ListenOn(Unique(L"tap-many-tap")), PipeTarget(server.server().PipeName()));
    std::string error;
    ASSERT_TRUE(tap->Start(&error)) << error;

    std::vector<std::string> answered(kClients);
    std::atomic<int> connected{0};
    std::vector<hosttest::RawStream> clients(kClients);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            hosttest::RawStream& client = clients[i];
            const LinkTransport side = i % 2 == 0 ? LinkTransport::Pipe : LinkTransport::Tcp4;
            if (!OpenThrough(client, side, tap)) return;
            ++connected;
            // Everyone's open is in before anyone reads: all sixteen pairs at once.
            test_support::WaitUntil([&] { return connected.load() == static_cast<int>(kClients); }, kWait);
            if (!client.Write(host::BuildOpenRequest("client " + std::to_string(i), 1))) return;
            const Bytes reply = client.Read(host::kOpenReplySize, kWait);
            const host::ParsedMessage parsed = host::ParseMessage(reply.data(), reply.size());
            if (const auto* open = parsed.As<host::OpenReplyFields>()) answered[i] = open->applicationName;
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < kClients; ++i) EXPECT_EQ(answered[i], "client " + std::to_string(i)) << i;
    EXPECT_EQ(tap->Account().accepted, kClients);
    EXPECT_EQ(tap->Account().open, kClients);
    EXPECT_EQ(server.server().Snapshot().connections.size(), kClients);
    for (hosttest::RawStream& client : clients) client.Close();
    EXPECT_TRUE(tap->WaitFor([](const tap::TapAccount& a) { return a.open == 0; }, kWait));

    // Each connection of the trace has its own open and its own reply.
    std::map<size_t, std::vector<std::string>> byConnection;
    for (const Json& line : tap.Trace()) byConnection[line["connection"].get<size_t>()].push_back(line["type"]);
    ASSERT_EQ(byConnection.size(), kClients);
    for (const auto& [connection, types] : byConnection)
        EXPECT_EQ(types, (std::vector<std::string>{"Open", "OpenReply"})) << connection;
}

// A server killed while its client is mid-stream: that client sees the end,
// the tap says why, and the next client is served by the next server.
TEST(TapServerGone, EndsItsOwnPairAndTheTapServesTheNext) {
    const std::wstring serverPipe = L"\\\\.\\pipe\\" + Unique(L"tap-gone-server");
    test_support::ServerProcess first;
    ASSERT_TRUE(first.Start(L"--pipe \"" + serverPipe + L"\" --no-tcp --tick-ms 20"));
    TestTap tap(ListenOn(Unique(L"tap-gone-tap")), PipeTarget(serverPipe));
    std::string error;
    ASSERT_TRUE(tap->Start(&error)) << error;

    hosttest::RawStream before;
    ASSERT_TRUE(before.OpenPipe(tap.pipe()));
    ASSERT_TRUE(before.Write(host::BuildOpenRequest("before", 1)));
    ASSERT_TRUE(before.Write(host::BuildSubscribeEventRequest(2, 65, "1sec")));
    // Mid-stream: events are flowing when the server goes.
    ASSERT_EQ(before.Read(host::kOpenReplySize + 3 * host::kEventMessageSize, kWait).size(),
              host::kOpenReplySize + 3 * host::kEventMessageSize);
    first.Kill();
    before.ReadToEnd(kWait);
    EXPECT_NE(before.end(), hosttest::End::Open);
    ASSERT_TRUE(tap->WaitFor([](const tap::TapAccount& a) { return a.endings.size() == 1; }, kWait));
    EXPECT_EQ(tap->Account().endings[0].reason.rfind("the server ", 0), 0u) << tap->Account().endings[0].reason;

    test_support::ServerProcess second;
    ASSERT_TRUE(second.Start(L"--pipe \"" + serverPipe + L"\" --no-tcp --tick-ms 0"));
    hosttest::RawStream after;
    ASSERT_TRUE(after.OpenPipe(tap.pipe()));
    ASSERT_TRUE(after.Write(host::BuildOpenRequest("after", 1)));
    EXPECT_EQ(after.Read(host::kOpenReplySize, kWait).size(), host::kOpenReplySize);
    EXPECT_EQ(tap->Account().accepted, 2u);
    EXPECT_EQ(tap->Account().endings.size(), 1u);
}

// No server to be had: the client's pair ends at once, and the tap says
// what it tried.
TEST(TapServerGone, NoServerEndsThePairWithWhatWasTried) {
    TestTap tap(ListenOn(Unique(L"tap-none-tap")), PipeTarget(L"\\\\.\\pipe\\" + Unique(L"tap-nobody")));
    std::string error;
    ASSERT_TRUE(tap->Start(&error)) << error;
    hosttest::RawStream client;
    ASSERT_TRUE(client.OpenPipe(tap.pipe()));
    client.ReadToEnd(kWait);
    EXPECT_NE(client.end(), hosttest::End::Open);
    ASSERT_TRUE(tap->WaitFor([](const tap::TapAccount& a) { return a.endings.size() == 1; }, kWait));
    const std::string reason = tap->Account().endings[0].reason;
    EXPECT_NE(reason.find("the server could not be reached: pipe \\\\.\\pipe\\tap-nobody"), std::string::npos)
        << reason;
    EXPECT_NE(reason.find("the pipe could not be opened (error 2)"), std::string::npos) << reason;
}

// A tap never listens on the pipe name its server (or anyone) serves.
TEST(TapListen, APipeNameServedAlreadyIsRefused) {
    TracedServer server(true);
    ASSERT_TRUE(server.server().Start()) << server.server().LastError();
    const std::wstring served = server.server().PipeName().substr(std::wstring(L"\\\\.\\pipe\\").size());
    TestTap tap(ListenOn(served), PipeTarget(server.server().PipeName()));
    std::string error;
    EXPECT_FALSE(tap->Start(&error));
    EXPECT_NE(error.find("is served already"), std::string::npos) << error;
}

}  // namespace
