// The open sequence's paths and the opening request, against the stand-in server.
#include "open.h"

#include "closed_port.h"
#include "config_environment.h"
#include "lifecycle_support.h"
#include "link_server.h"

#include <gtest/gtest.h>

#include <ws2tcpip.h>

#include <optional>
#include <string>
#include <vector>

namespace simlink {
namespace {

using namespace simlink::testing;
using namespace std::chrono_literals;

// An attempt as the open sequence made it, or as a row expects it. In a
// row's texts "{port4}" stands for the server's IPv4 port and "{closed}" for
// a port on which nothing listens.
struct Attempt {
    ChannelTransport transport;
    // In the rows this is 0 for a pipe, 23 beside an IPv6 address and 2 beside an IPv4 one, the
    // Windows values of AF_INET6 and AF_INET.
    int32_t family;
    std::wstring address;
    std::wstring port;
    // False for an attempt that was reported but never reached a connect, as in the rows whose TCP
    // attempt has no port.
    bool tried;
    bool connected;
    // The two defaults let a row leave the settings out; only a row whose section changes them has
    // to spell them out.
    uint32_t maxReceiveSize = kDefaultMaxReceiveSize;
    bool disableNagle = false;

    // Compares every member, so a field added here is checked in all rows at once and
    // AttemptRecorder has to fill it too.
    bool operator==(const Attempt&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Attempt.
// The wide strings go through PrintToString because a narrow stream cannot write them as text.
void PrintTo(const Attempt& a, std::ostream* out) {
    *out << (a.transport == ChannelTransport::Pipe ? "pipe" : "tcp") << " family " << a.family
         << " address \"" << ::testing::PrintToString(a.address) << "\" port "
         << ::testing::PrintToString(a.port) << (a.tried ? " tried" : " not tried")
         << (a.connected ? " connected" : "") << " max " << a.maxReceiveSize
         << (a.disableNagle ? " nagle off" : "");
}

// Every attempt as it ended, through the open sequence's observer.
class AttemptRecorder final : public OpenObserver {
public:
    // Builds an Attempt in the member order of that struct; reordering the members there means
    // reordering them here and in the rows.
    void AttemptEnded(const ConnectAttempt& attempt) override {
        attempts.push_back({attempt.transport, attempt.family, attempt.address, attempt.port,
                            attempt.connectTried, attempt.connected, attempt.maxReceiveSize,
                            attempt.disableNagle});
    }
    std::vector<Attempt> attempts;
};

using test_support::ClosedPort;

enum class Server { None, PipeAndTcp, TcpOnly };
enum class Published { None, ServerIPv4, ClosedIPv4 };

constexpr ChannelTransport kPipe = ChannelTransport::Pipe;
constexpr ChannelTransport kTcp = ChannelTransport::Tcp;

struct OpenCase {
    const char* name;
    Server server;
    Published registry;
    // Empty means that no file is written at all, which is how the row with index 5 comes to name
    // a section that does not exist.
    std::string section;  // key lines of the current directory's section for the index
    uint32_t index;
    // Without a value the open is given a null name, which is a different case from an empty one.
    std::optional<std::string> applicationName;
    HRESULT expected;
    // In the order they must end; an empty list means the open is refused before it tries
    // anything.
    std::vector<Attempt> attempts;
    // Independent of the expected result: the row with the name of 256 characters connects over
    // the pipe and still fails. Without a value the server must have recorded no connection.
    std::optional<host::LinkTransport> acceptedAs;  // the server's one connection, if any
};

const std::string kName = "abc";

std::vector<OpenCase> Cases() {
    // The empty address marks the first pipe attempt; the pipe tried last has the address "."
    // instead, so the two cannot be confused in a row.
    const Attempt standardPipe{kPipe, 0, L"", L"", true, true};
    return {
        {"StandardPipe", Server::PipeAndTcp, Published::None, "", kNoConfiguration, kName, S_OK,
         {standardPipe}, host::LinkTransport::Pipe},
        {"PipeAbsentOnlyIPv4Published", Server::TcpOnly, Published::ServerIPv4, "",
         kNoConfiguration, kName, S_OK,
         {{kPipe, 0, L"", L"", true, false},
          {kTcp, 23, L"::1", L"", false, false},
          {kTcp, 2, L"127.0.0.1", L"{port4}", true, true}},
         host::LinkTransport::Tcp4},
        {"NothingListening", Server::None, Published::None, "", kNoConfiguration, kName, E_FAIL,
         {{kPipe, 0, L"", L"", true, false},
          {kTcp, 23, L"::1", L"", false, false},
          {kTcp, 2, L"127.0.0.1", L"", false, false},
          {kPipe, 0, L".", L"", true, false}},
         std::nullopt},
        {"IPv4WithoutAddressOrPort", Server::PipeAndTcp, Published::ServerIPv4,
         "Protocol=IPv4\r\n", 0, kName, E_FAIL, {{kTcp, 2, L"", L"", false, false}},
         std::nullopt},
        {"IPv4LoopbackAtClosedPort", Server::PipeAndTcp, Published::None,
         "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort={closed}\r\n", 0, kName, S_OK,
         {{kTcp, 2, L"127.0.0.1", L"{closed}", true, false}, {kPipe, 0, L".", L"", true, true}},
         host::LinkTransport::Pipe},
        // Any IPv6 address but "::1" is tried alone. The IPv4-mapped form of
        // 127.0.0.1 is not the IPv6 loopback, yet stays on this machine, so
        // the attempt fails at once on a closed port; were the sequence to go
        // on, the server's published IPv4 port would take the connection.
        {"IPv6OtherThanLoopbackAtClosedPort", Server::PipeAndTcp, Published::ServerIPv4,
         "Protocol=IPv6\r\nAddress=::ffff:127.0.0.1\r\nPort={closed}\r\n", 0, kName, E_FAIL,
         {{kTcp, 23, L"::ffff:127.0.0.1", L"{closed}", true, false}}, std::nullopt},
        {"PipeOnAnotherMachine", Server::PipeAndTcp, Published::ServerIPv4,
         "Protocol=Pipe\r\nAddress=nosuchmachine\r\n", 0, kName, E_FAIL,
         {{kPipe, 0, L"nosuchmachine", L"", true, false}}, std::nullopt},
        {"SettingsReachEveryAttempt", Server::PipeAndTcp, Published::ClosedIPv4,
         "Protocol=IPv6\r\nAddress=::1\r\nPort={closed}\r\nMaxReceiveSize=50000\r\n"
         "DisableNagle=1\r\n",
         0, kName, S_OK,
         {{kTcp, 23, L"::1", L"{closed}", true, false, 50000, true},
          {kTcp, 2, L"127.0.0.1", L"{closed}", true, false, 50000, true},
          {kPipe, 0, L".", L"", true, true, 50000, true}},
         host::LinkTransport::Pipe},
        {"NameOf256Characters", Server::PipeAndTcp, Published::None, "", kNoConfiguration,
         std::string(256, 'n'), static_cast<HRESULT>(kTextTooLong), {standardPipe},
         host::LinkTransport::Pipe},
        {"NullName", Server::PipeAndTcp, Published::None, "", kNoConfiguration, std::nullopt,
         E_INVALIDARG, {}, std::nullopt},
        {"IndexWithoutSection", Server::PipeAndTcp, Published::ServerIPv4, "", 5, kName,
         E_INVALIDARG, {}, std::nullopt},
    };
}

// Puts the ports in place of their marks: with closed = 6000, "Port={closed}" becomes "Port=6000".
// Text without marks comes back unchanged.
std::wstring Fill(std::wstring text, uint16_t port4, uint16_t closed) {
    for (auto [key, value] : {std::pair{std::wstring(L"{port4}"), port4},
                              std::pair{std::wstring(L"{closed}"), closed}}) {
        // Each search starts again from the front; it ends because the digits put in never contain
        // a mark.
        for (size_t at; (at = text.find(key)) != std::wstring::npos;)
            text.replace(at, key.size(), std::to_wstring(value));
    }
    return text;
}

// Widens and narrows character by character, which is right only for ASCII text such as the
// section lines.
std::string Fill(const std::string& text, uint16_t port4, uint16_t closed) {
    const std::wstring wide = Fill(std::wstring(text.begin(), text.end()), port4, closed);
    return std::string(wide.begin(), wide.end());
}

class Open : public LifecycleTest {
protected:
    // Windows Sockets counts its startups, so the client's own cleanup does not end the use the
    // test makes of it.
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);  // the test's own, apart from the client's
    }
    void TearDown() override {
        ::WSACleanup();
        LifecycleTest::TearDown();
    }
    AttemptRecorder recorder_;
};

// A row sets up its server, published port and section, opens once, and compares the attempts, the
// result and what the server saw. A failed ASSERT ends the whole test, so later rows do not run.
TEST_F(Open, PathsThroughTheDecisionList) {
    for (const OpenCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Made anew in each pass, so that no row sees the files, ports or connections of the one
        // before.
        ConfigEnvironment environment;
        std::optional<host::LinkServer> server;
        if (c.server != Server::None) {
            host::LinkServerOptions options;
            options.tickInterval = 0ms;
            // Keeps the server off the standard pipe, so the row's first attempt fails and the
            // sequence has to go on to TCP.
            if (c.server == Server::TcpOnly) options.pipeName = L"-";
            server.emplace(options);
            ASSERT_TRUE(server->Start()) << server->LastError();
        }
        // Zero without a server; the row that has none does not use the "{port4}" mark.
        const uint16_t port4 = server ? server->PortIPv4() : 0;
        const uint16_t closed = ClosedPort();
        if (c.registry == Published::ServerIPv4)
            environment.SetPort(ConnectionProtocol::IPv4, std::to_wstring(port4));
        if (c.registry == Published::ClosedIPv4)
            environment.SetPort(ConnectionProtocol::IPv4, std::to_wstring(closed));
        if (!c.section.empty())
            environment.WriteFile(ConfigFolder::CurrentDirectory,
                                  SectionHeader(c.index) + Fill(c.section, port4, closed));

        recorder_.attempts.clear();
        // Starts as a non-null value that is no client, so the null check after a failed open
        // proves that the open itself wrote null.
        SimLinkClient* client = reinterpret_cast<SimLinkClient*>(1);
        // ClientOpen is this with no observer.
        EXPECT_EQ(ObservedClientOpen(&client,
                                     c.applicationName ? c.applicationName->c_str() : nullptr,
                                     nullptr, 0, nullptr, c.index, &recorder_),
                  c.expected);
        std::vector<Attempt> expected = c.attempts;
        // Only the port is filled in; a mark in an address would be compared as it stands.
        for (Attempt& a : expected) a.port = Fill(a.port, port4, closed);
        EXPECT_EQ(recorder_.attempts, expected);

        if (c.expected == S_OK) {
            ASSERT_NE(client, nullptr);
            // First and last being the same client shows that the registry holds this one alone.
            EXPECT_EQ(firstClient, client);
            EXPECT_EQ(lastClient, client);
        } else {
            EXPECT_EQ(client, nullptr);
            EXPECT_EQ(firstClient, nullptr) << "a failed open left a client registered";
        }
        // The open can return before the server has recorded the connection, so the snapshot below
        // must wait for it.
        if (server && c.acceptedAs) {
            EXPECT_TRUE(server->WaitFor([](const host::Recording& r) {
                return !r.connections.empty(); }, 5s));
        }
        if (server) {
            const host::Recording recording = server->Snapshot();
            ASSERT_EQ(recording.connections.size(), c.acceptedAs ? 1u : 0u);
            if (c.acceptedAs) {
                EXPECT_EQ(recording.connections[0].transport, *c.acceptedAs);
            }
        }
        if (client != nullptr) {
            EXPECT_EQ(ClientClose(client), S_OK);
        }
        // A read in flight can keep the object alive past the close, so the count may take a
        // moment to reach zero.
        EXPECT_TRUE(WaitUntil([] { return clientCount.load() == 0; }));
        // This flag follows the client's own startup; the fixture's is still in force here and
        // does not show in it.
        EXPECT_FALSE(winsockStarted);
    }
}

TEST_F(Open, SendsTheOpenRequestAndTheReplyReachesDispatch) {
    ConfigEnvironment environment;
    host::LinkServerOptions options;
    // No clock, so the server sends nothing of its own accord that could add to the one delivery
    // expected below.
    options.tickInterval = 0ms;
    host::LinkServer server(options);
    ASSERT_TRUE(server.Start()) << server.LastError();

    SimLinkClient* client = nullptr;
    ASSERT_EQ(ClientOpen(&client, "abc", nullptr, 0, nullptr, kNoConfiguration), S_OK);
    ASSERT_TRUE(server.WaitFor([](const host::Recording& r) { return !r.requests.empty(); }, 5s));
    const host::Recording recording = server.Snapshot();
    ASSERT_EQ(recording.requests.size(), 1u);
    // The host's own, independent layout of the same request.
    EXPECT_EQ(recording.requests[0].raw, host::BuildOpenRequest("abc", 1));
    // States the size as a number of its own, so a change made alike in the client and in the
    // host's layout is still noticed.
    EXPECT_EQ(recording.requests[0].raw.size(), 296u);
    EXPECT_TRUE(recording.requests[0].parsed.ok())
        << host::ParseErrorText(recording.requests[0].parsed.error);

    // The log is shared by every test in the program, so it may hold messages from earlier ones.
    Deliveries().clear();
    // The client was opened with neither window nor event, so nothing announces the reply.
    // Dispatching an empty queue returns S_OK and runs no callback, which makes it fit to repeat
    // until the reply is there.
    EXPECT_TRUE(WaitUntil([&] {
        EXPECT_EQ(ClientDispatch(client, Record<1>, nullptr), S_OK);
        return !Deliveries().empty();
    }));
    ASSERT_EQ(Deliveries().size(), 1u);
    EXPECT_EQ(Deliveries()[0].kind, static_cast<uint32_t>(MessageKind::OpenReply));
    EXPECT_EQ(ClientClose(client), S_OK);
}

}  // namespace
}  // namespace simlink
