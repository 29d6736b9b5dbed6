#include "battery_definition.h"
#include "link_server.h"

#include "pipe_only_server.h"
#include "raw_client.h"

#include "host_identity.h"
#include <simlink/simlink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace host {
// Short parameter names in test listings (test discovery reads them).
void PrintTo(LinkTransport transport, std::ostream* os) { *os << TransportName(transport); }
}  // namespace host

namespace {

using namespace std::chrono_literals;
using host::ConnectionState;
using host::LinkServer;
using host::LinkServerOptions;
using host::LinkTransport;
using host::Recording;
using host::ScriptStep;
using host::ScriptTrigger;
using hosttest::End;
using hosttest::RawStream;

// Upper bound for waits that are expected to succeed. Checks that nothing arrives use short times
// of their own, such as 200ms, because they have to run out in full each time.
constexpr auto kWait = 10s;

// Joins messages back to back in argument order, so that a single write can carry several requests
// and the host has to find the borders itself.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Reply() builds the expected answer with the same name and with sequence 1, so a change to the
// name or the default here has to be made there too.
std::vector<uint8_t> Open(uint32_t sequence = 1) { return host::BuildOpenRequest("raw test", sequence); }

class LinkServerTest : public ::testing::Test {
protected:
    // An empty pipe name is replaced by one made of the process id and the tag, which keeps test
    // programs running side by side apart. The return type has to stay void, since ASSERT_TRUE
    // leaves the function with a plain return.
    void StartServer(const wchar_t* tag, LinkServerOptions options = {}) {
        if (options.pipeName.empty()) options.pipeName = hosttest::TestPipeName(tag);
        options.tickInterval = 0ms;  // the clock only moves by Tick()
        server_ = std::make_unique<LinkServer>(options);
        ASSERT_TRUE(server_->Start()) << server_->LastError();
    }

    // Connects, sends the OpenRequest and waits until the host knows the connection.
    size_t Connect(RawStream& stream, LinkTransport transport) {
        // Taken before the open, the old count is the index the new connection will have: 0 for
        // the first, 1 for the second. That only holds while clients connect one at a time. The
        // client's open can succeed before the host has recorded it, hence the wait. Nothing is
        // written here; each test sends its own first bytes.
        size_t before = server_->Snapshot().connections.size();
        EXPECT_TRUE(stream.Open(transport, *server_))
            << host::TransportName(transport) << ", error " << stream.error();
        EXPECT_TRUE(server_->WaitFor([&](const Recording& r) { return r.connections.size() > before; },
                                     kWait));
        return before;
    }

    bool WaitFor(const std::function<bool(const Recording&)>& condition) {
        return server_->WaitFor(condition, kWait);
    }

    // Declared before server_ so that it is destroyed after it: the server goes away while Winsock
    // is still started.
    hosttest::WinsockScope winsock_;
    // Null until a test starts a server. GoogleTest builds a new fixture for each test, so no
    // recording, battery value or link id carries over.
    std::unique_ptr<LinkServer> server_;
};

class LinkServerTransportTest : public LinkServerTest,
                                public ::testing::WithParamInterface<LinkTransport> {};

TEST_P(LinkServerTransportTest, OpenRequestGetsA308ByteReplyWithItsOwnLinkId) {
    StartServer(L"open");
    RawStream first, second;
    // Both connections are open before either request is written, so the two link ids are handed
    // out while both clients are live and must differ.
    size_t a = Connect(first, GetParam());
    size_t b = Connect(second, GetParam());
    ASSERT_TRUE(first.Write(Open(7)));
    ASSERT_TRUE(second.Write(Open(1)));

    std::vector<uint8_t> reply = first.Read(host::kOpenReplySize);
    ASSERT_EQ(reply.size(), host::kOpenReplySize);
    // Offsets into the reply as checked here: the total length at 0, the sequence of the answered
    // request at 12 and the link id at 300, each a 32-bit value.
    EXPECT_EQ(host::ReadU32(reply.data(), 0), 308u);
    EXPECT_EQ(host::ReadU32(reply.data(), 8), 2u);
    EXPECT_EQ(host::ReadU32(reply.data(), 12), 7u);  // the sequence of the request it answers
    uint32_t linkId = host::ReadU32(reply.data(), 300);
    std::vector<uint8_t> other = second.Read(host::kOpenReplySize);
    ASSERT_EQ(other.size(), host::kOpenReplySize);
    EXPECT_EQ(host::ReadU32(other.data(), 12), 1u);
    uint32_t otherLinkId = host::ReadU32(other.data(), 300);
    EXPECT_NE(linkId, 0u);
    EXPECT_NE(otherLinkId, 0u);
    EXPECT_NE(linkId, otherLinkId);

    Recording r = server_->Snapshot();
    ASSERT_EQ(r.connections.size(), 2u);
    EXPECT_EQ(r.connections[a].transport, GetParam());
    EXPECT_EQ(r.connections[a].linkId, linkId);
    EXPECT_EQ(server_->FindByLinkId(otherLinkId), b);
    // The client lives in this same process, so a pipe connection must report our own process id.
    // For TCP the recorded value is 0.
    EXPECT_EQ(r.connections[a].clientProcessId,
              GetParam() == LinkTransport::Pipe ? ::GetCurrentProcessId() : 0u);
    ASSERT_TRUE(WaitFor([&](const Recording& x) { return x.requests.size() == 2; }));
    r = server_->Snapshot();
    // The two connections are independent, so either request may be recorded first. Select by
    // connection index, not by position.
    const auto& request = r.requests[0].connection == a ? r.requests[0] : r.requests[1];
    ASSERT_TRUE(request.parsed.ok()) << host::ParseErrorText(request.parsed.error);
    EXPECT_EQ(std::get<host::OpenRequestFields>(request.parsed.body).applicationName, "raw test");
    // The recorded bytes must equal the request as sent, including its length field, so compare
    // with a freshly built copy.
    EXPECT_EQ(request.raw, Open(7));
}

// Requests cut at arbitrary points, and several in one write, come out whole.
TEST_P(LinkServerTransportTest, RequestsSplitAcrossWritesAreReassembledAndRecorded) {
    StartServer(L"split");
    RawStream client;
    size_t c = Connect(client, GetParam());
    double volts = 23.5;
    std::vector<uint8_t> stream = Concat({
        Open(1),
        host::BuildSubscribeEventRequest(2, 65, "1sec"),
        host::BuildDefineDatumRequest(3, 128, "ELECTRICAL BATTERY VOLTAGE", "Volts", 4, 0.0f, 0xFFFFFFFF),
        host::BuildSetObjectDataRequest(4, 128, 0, 0, 1, 8, &volts),
    });
    // Offsets into the stream, not sizes: the writes carry 1, 2, 2, 285, 10 and 500 bytes, and the
    // rest follows after the loop. The first two cuts fall inside the four-byte length field, so
    // the host can't even know the size of the request yet. The offsets must ascend and stay below
    // the stream's length.
    size_t cuts[] = {1, 3, 5, 290, 300, 800};
    size_t pos = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(client.Write(std::vector<uint8_t>(stream.begin() + pos, stream.begin() + cut)));
        pos = cut;
    }
    ASSERT_TRUE(client.Write(std::vector<uint8_t>(stream.begin() + pos, stream.end())));

    ASSERT_TRUE(WaitFor([&](const Recording& r) { return r.CountRequests(c) == 4; }));
    Recording r = server_->Snapshot();
    for (const auto& request : r.requests) {
        EXPECT_TRUE(request.parsed.ok()) << host::ParseErrorText(request.parsed.error);
        EXPECT_EQ(request.via, GetParam());
    }
    const host::ConnectionInfo& info = r.connections[c];
    ASSERT_EQ(info.subscriptions.size(), 1u);
    EXPECT_EQ(info.subscriptions[0].eventId, 65u);
    EXPECT_EQ(info.subscriptions[0].eventName, "1sec");
    ASSERT_EQ(info.definitions.size(), 1u);
    EXPECT_EQ(info.definitions[0].definitionId, 128u);
    EXPECT_EQ(info.definitions[0].unitName, "Volts");
    EXPECT_EQ(info.definitions[0].datumId, 0xFFFFFFFFu);
    ASSERT_EQ(info.objectData.size(), 1u);
    EXPECT_EQ(info.objectData[0].data.size(), 8u);
    // Equality shows that no byte was dropped or counted twice across the seven writes.
    EXPECT_EQ(info.bytesReceived, stream.size());
    // The value travelled through definition 128 into the battery. 23.5 has an exact binary form,
    // so plain equality works; keep to such values when changing the numbers.
    EXPECT_EQ(server_->battery().Voltage(), 23.5);
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkServerTransportTest,
                         ::testing::Values(LinkTransport::Pipe, LinkTransport::Tcp4, LinkTransport::Tcp6),
                         [](const auto& p) {
                             // Becomes the suffix of the test name, so each transport needs a
                             // different text made of characters GoogleTest accepts in names.
                             return std::string(p.param == LinkTransport::Pipe   ? "Pipe"
                                                : p.param == LinkTransport::Tcp4 ? "Tcp4"
                                                                                 : "Tcp6");
                         });

TEST_F(LinkServerTest, OnlyObjectDataForTheBatteryDatumOnObjectZeroMovesTheBattery) {
    StartServer(L"battery");
    // A known starting value that none of the requests below carries, so any write wrongly applied
    // would show.
    server_->battery().SetVoltage(12.0);
    RawStream client;
    size_t c = Connect(client, LinkTransport::Pipe);
    // Data for definition 7, which holds two datums of 8 bytes: 5.0 lands on the engine speed,
    // 21.25 on the battery voltage.
    double pair[2] = {5.0, 21.25};
    double other = 3.0;
    // One OpenRequest, three definitions and three writes make the seven requests awaited below.
    // Definition 7 names its voltage datum in lower case and still has to match later; definition
    // 9 has the right name and unit but another data type.
    std::vector<uint8_t> requests = Concat({
        Open(1),
        host::BuildDefineDatumRequest(2, 7, "GENERAL ENG RPM", "rpm", 4, 0.0f, 0),
        host::BuildDefineDatumRequest(3, 7, "electrical battery voltage", "volts", 4, 0.0f, 1),
        host::BuildDefineDatumRequest(4, 9, "ELECTRICAL BATTERY VOLTAGE", "Volts", 3, 0.0f, 0),
        host::BuildSetObjectDataRequest(5, 9, 0, 0, 1, 8, &other),      // wrong data type
        host::BuildSetObjectDataRequest(6, 7, 1, 0, 1, 16, pair),       // another object
        host::BuildSetObjectDataRequest(7, 11, 0, 0, 1, 8, &other),     // undefined definition
    });
    ASSERT_TRUE(client.Write(requests));
    ASSERT_TRUE(WaitFor([&](const Recording& r) { return r.CountRequests(c) == 7; }));
    EXPECT_EQ(server_->battery().Voltage(), 12.0);

    // The second datum of definition 7 sits 8 bytes in.
    ASSERT_TRUE(client.Write(host::BuildSetObjectDataRequest(8, 7, 0, 0, 1, 16, pair)));
    ASSERT_TRUE(WaitFor([&](const Recording& r) { return r.CountRequests(c) == 8; }));
    // 21.25 rather than 5.0 shows that the size of the datum before it was taken into account, and
    // that names and units match regardless of case.
    EXPECT_EQ(server_->battery().Voltage(), 21.25);
}

TEST_F(LinkServerTest, MalformedRequestIsRecordedUnansweredAndAnImpossibleLengthCloses) {
    StartServer(L"malformed");
    RawStream client;
    size_t c = Connect(client, LinkTransport::Pipe);
    std::vector<uint8_t> badVersion = Open(1);
    // Changes the byte just after the length field. The length itself stays right, so the host
    // still finds the end of the request and can record it with a parse error instead of losing
    // its place in the stream.
    badVersion[4] = 25;
    ASSERT_TRUE(client.Write(badVersion));
    ASSERT_TRUE(WaitFor([&](const Recording& r) { return r.CountRequests(c) == 1; }));
    EXPECT_EQ(server_->Snapshot().requests[0].parsed.error, host::ParseError::BadVersion);
    EXPECT_FALSE(server_->Snapshot().connections[c].openReplySent);

    // A length no request can have, below the header or above the largest
    // request, closes at once rather than waiting for bytes.
    auto expectClosedBy = [&](RawStream& stream, size_t connection, uint32_t length) {
        SCOPED_TRACE("length " + std::to_string(length));
        // The first four bytes are overwritten by the length; the others are filler. Only these
        // eight bytes are sent, so a host that waited for the claimed length of the oversized
        // request would never close.
        std::vector<uint8_t> bytes = {0, 0, 0, 0, 1, 2, 3, 4};
        std::memcpy(bytes.data(), &length, sizeof length);
        ASSERT_TRUE(stream.Write(bytes));
        ASSERT_TRUE(WaitFor([&](const Recording& r) {
            return r.connections[connection].state == ConnectionState::ClosedByHost;
        }));
        // On the first connection this also shows that the earlier version error was not counted
        // as a bad frame.
        EXPECT_EQ(server_->Snapshot().connections[connection].badFrames, 1u);
        // Reads until the end is reported, since the client only learns of the close by reading.
        // An orderly end and a failed read are both accepted.
        stream.ReadToEnd();
        EXPECT_NE(stream.end(), End::Open);
    };
    // Uses the connection that already sent the bad version: a request that can't be parsed leaves
    // the stream open, while an impossible length ends it.
    expectClosedBy(client, c, 8);
    RawStream huge;
    // Needs a new stream because the first one is closed by now. Connect runs while the arguments
    // are evaluated, so the stream is open before the lambda writes to it.
    expectClosedBy(huge, Connect(huge, LinkTransport::Pipe), host::kMaxRequestSize + 1);
}

TEST_F(LinkServerTest, TickSendsOneEventPerOneSecSubscriptionAndAppliesTheLoad) {
    StartServer(L"tick");
    server_->battery().SetVoltage(20.0);
    server_->battery().SetLoad(-0.5);
    RawStream subscriber, bystander;
    size_t s = Connect(subscriber, LinkTransport::Pipe);
    size_t b = Connect(bystander, LinkTransport::Tcp4);
    // The upper-case name must count as the one-second event. The \"4sec\" subscription must add
    // nothing within two ticks, so id 9 may not appear among the events.
    ASSERT_TRUE(subscriber.Write(Concat({Open(1), host::BuildSubscribeEventRequest(2, 65, "1SEC"),
                                         host::BuildSubscribeEventRequest(3, 9, "4sec")})));
    ASSERT_TRUE(bystander.Write(Open(1)));
    // Takes the replies off both streams first, so that the next byte the subscriber reads is the
    // start of an event and the bystander's stream is empty.
    ASSERT_EQ(subscriber.Read(host::kOpenReplySize).size(), host::kOpenReplySize);
    ASSERT_EQ(bystander.Read(host::kOpenReplySize).size(), host::kOpenReplySize);
    // The reply only proves that the OpenRequest was handled. Without waiting for all three
    // requests, the first tick could run before the subscription exists.
    ASSERT_TRUE(WaitFor([&](const Recording& r) { return r.CountRequests(s) == 3; }));

    server_->Tick();
    server_->Tick();
    std::vector<uint8_t> events = subscriber.Read(2 * host::kEventMessageSize);
    ASSERT_EQ(events.size(), 2 * host::kEventMessageSize);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint8_t* e = events.data() + i * host::kEventMessageSize;
        EXPECT_EQ(host::ReadU32(e, 0), host::kEventMessageSize);
        EXPECT_EQ(host::ReadU32(e, 8), 4u);
        EXPECT_EQ(host::ReadU32(e, 16), 65u);
        // Two ticks give counts 1 and 2, so the events also have to arrive in order.
        EXPECT_EQ(host::ReadU32(e, 20), i + 1);  // the tick count
    }
    // Each tick adds the load once: 20.0 - 0.5 - 0.5 = 19.0.
    EXPECT_EQ(server_->battery().Voltage(), 19.0);
    Recording r = server_->Snapshot();
    EXPECT_EQ(r.ticks, 2u);
    EXPECT_EQ(r.connections[s].eventsSent, 2u);
    EXPECT_EQ(r.connections[b].eventsSent, 0u);
    EXPECT_TRUE(bystander.ReadSome(64, 200ms).empty());
}

TEST_F(LinkServerTest, PortsArePublishedAsTextAndRemovedOnStop) {
    LinkServerOptions options;
    options.publishPorts = true;
    StartServer(L"ports", options);
    auto readValue = [](const wchar_t* name) -> std::wstring {
        wchar_t text[32] = {};
        // RegGetValueW takes the size in bytes, not characters, and writes the actual size back,
        // so it is set anew on each call.
        DWORD size = sizeof text;
        DWORD type = 0;
        // Any type is accepted here so that a value stored as a number comes back as \"<not
        // REG_SZ>\", distinct from one that can't be read.
        if (::RegGetValueW(HKEY_CURRENT_USER, hostsim::kRegistryKey, name, RRF_RT_ANY, &type, text,
                           &size) != ERROR_SUCCESS) {
            return L"<none>";
        }
        return type == REG_SZ ? std::wstring(text) : L"<not REG_SZ>";
    };
    ASSERT_NE(server_->PortIPv4(), 0);
    EXPECT_EQ(readValue(hostsim::kPortValueIPv4), std::to_wstring(server_->PortIPv4()));
    // A port of 0 is tolerated for IPv6 but not for IPv4. The check after Stop runs in both cases.
    if (server_->PortIPv6() != 0) {
        EXPECT_EQ(readValue(hostsim::kPortValueIPv6), std::to_wstring(server_->PortIPv6()));
    }
    server_->Stop();
    EXPECT_EQ(readValue(hostsim::kPortValueIPv4), L"<none>");
    EXPECT_EQ(readValue(hostsim::kPortValueIPv6), L"<none>");
}

TEST_F(LinkServerTest, BusyPipeRefusesClientsUntilAnInstanceIsFreed) {
    LinkServerOptions options;
    // With two instances, the test can see one freed by the end of the hold and the other only by
    // ReleasePipe.
    options.pipeInstances = 2;
    StartServer(L"busy", options);
    ASSERT_TRUE(server_->HoldPipeBusy(500ms));
    std::wstring name = server_->PipeName();
    // Opened directly because OpenPipe would wait for the busy instance instead of failing.
    simlink::UniqueFile refused(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    EXPECT_FALSE(refused.valid());
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    // The limit of 5000 ms leaves ample room for the 500 ms hold. The wait doesn't reserve the
    // instance, so the open has to follow while no other client competes for it.
    ASSERT_TRUE(::WaitNamedPipeW(name.c_str(), 5000)) << ::GetLastError();
    RawStream client;
    size_t c = Connect(client, LinkTransport::Pipe);
    ASSERT_TRUE(client.Write(Open(1)));
    EXPECT_EQ(client.Read(host::kOpenReplySize).size(), host::kOpenReplySize);
    // The blockers are the host's own: only the real client is recorded.
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(server_->Snapshot().connections.size(), 1u);

    // The other instance is still held; ReleasePipe frees it.
    RawStream second;
    // A single attempt without waiting: the client above occupies the freed instance and the host
    // still holds the second, so this must be refused at once.
    EXPECT_FALSE(second.TryOpenPipe(name));
    EXPECT_EQ(second.error(), static_cast<uint32_t>(ERROR_PIPE_BUSY));
    server_->ReleasePipe();
    ASSERT_TRUE(::WaitNamedPipeW(name.c_str(), 5000)) << ::GetLastError();
    EXPECT_TRUE(second.OpenPipe(name));
}

// ---- scripts ----

struct ScriptCase {
    // Forms the test name and also selects extra checks in ScriptDoesWhatItSays, which compares it
    // as text. Renaming a case without changing those comparisons silently drops its checks.
    const char* name;
    host::ConnectionScript script;
    std::function<std::vector<uint8_t>()> expected;  // every byte the client should get
    End end;                                         // how the stream should end
    // The host's own view of the connection, whereas `end` is what the client sees. Both are
    // checked.
    ConnectionState state;
    // TCP: a socket closed with bytes of the client still unread may end with
    // an RST instead of a FIN, depending on the system under the socket layer.
    bool eitherEndOnTcp = false;
};

// Has to live in the namespace of ScriptCase, where GoogleTest finds it by argument lookup;
// otherwise failures and listings would show the raw bytes of the struct.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> Reply(uint32_t linkId) { return host::BuildOpenReply(linkId, 1, "raw test", 0); }

// Expected bytes follow from each script. BadLength sends the number 2 as four little-endian bytes
// and no body. ShortReplyWithLinkIdZero uses a count of 99, which one request never reaches, so
// only the altered reply matters: 307 bytes with link id 0. CloseAfterHundredBytes cuts inside the
// OpenRequest, so no request completes and no reply is due.
const ScriptCase kScriptCases[] = {
    {"PiecesWithPauses",
     {.trigger = ScriptTrigger::OpenRequest, .steps = host::WriteInPieces(Reply(77), {5, 100}, 200ms)},
     [] { return Reply(77); }, End::Open, ConnectionState::Open},
    {"ZeroPaddingThenReply", {.steps = {ScriptStep::ZeroPadding(9), ScriptStep::Write(Reply(5))}},
     [] { return Concat({std::vector<uint8_t>(9, 0), Reply(5)}); }, End::Open, ConnectionState::Open},
    {"BadLength", {.steps = {ScriptStep::BadLength(2)}},
     [] { return std::vector<uint8_t>{2, 0, 0, 0}; }, End::Open, ConnectionState::Open},
    {"CloseAfterOpenReply",
     {.trigger = ScriptTrigger::AfterOpenReply, .steps = {ScriptStep::Close()}, .openReplyLinkId = 0x55},
     [] { return Reply(0x55); }, End::Closed, ConnectionState::ClosedByHost},
    {"ShortReplyWithLinkIdZero",
     {.trigger = ScriptTrigger::AfterRequest, .count = 99, .openReplySize = 307, .openReplyLinkId = 0},
     [] { return host::BuildOpenReply(0, 1, "raw test", 0, 307); }, End::Open, ConnectionState::Open},
    {"CloseAfterTheFirstRequest",
     {.trigger = ScriptTrigger::AfterRequest, .count = 1, .steps = {ScriptStep::Close()}, .openReplyLinkId = 0x66},
     [] { return Reply(0x66); }, End::Closed, ConnectionState::ClosedByHost},
    {"StallNeverAnswers", {.trigger = ScriptTrigger::Accepted, .steps = {ScriptStep::Stall()}},
     [] { return std::vector<uint8_t>{}; }, End::Open, ConnectionState::Open},
    {"CloseAfterHundredBytes",
     {.trigger = ScriptTrigger::BytesReceived, .count = 100, .steps = {ScriptStep::Close()}},
     [] { return std::vector<uint8_t>{}; }, End::Closed, ConnectionState::ClosedByHost, true},
};

class LinkServerScriptTest
    : public LinkServerTest,
      public ::testing::WithParamInterface<std::tuple<ScriptCase, LinkTransport>> {};

TEST_P(LinkServerScriptTest, ScriptDoesWhatItSays) {
    const ScriptCase& sc = std::get<0>(GetParam());
    const LinkTransport transport = std::get<1>(GetParam());
    StartServer(L"script");
    // Must come before Connect, since the script applies to the next connection the host accepts.
    server_->ScriptNextConnection(sc.script);
    RawStream client;
    size_t c = Connect(client, transport);
    ASSERT_TRUE(client.Write(Open(1)));
    std::vector<uint8_t> expected = sc.expected();
    std::vector<uint8_t> got;
    // A stream meant to stay open is read by count; ReadToEnd would spend its whole timeout
    // waiting for an end that never comes.
    if (sc.end == End::Open) {
        if (std::string(sc.name) == "PiecesWithPauses") {
            // One read returns what has arrived so far. The 200ms pause after the first piece
            // keeps the second from joining it, and the loop in Read would hide that border.
            std::vector<uint8_t> first = client.ReadSome(expected.size(), kWait);
            EXPECT_EQ(first.size(), 5u);  // the first piece arrived alone
            got = first;
        }
        // The first read is capped at the expected size, so the subtraction can't wrap. For the
        // stall case the count is 0 and this returns at once.
        std::vector<uint8_t> rest = client.Read(expected.size() - got.size());
        got.insert(got.end(), rest.begin(), rest.end());
        // Nothing beyond what the script wrote.
        std::vector<uint8_t> extra = client.ReadSome(64, 300ms);
        got.insert(got.end(), extra.begin(), extra.end());
    } else {
        got = client.ReadToEnd();
    }
    EXPECT_EQ(got, expected);
    if (transport != LinkTransport::Pipe && sc.eitherEndOnTcp) {
        EXPECT_NE(client.end(), End::Open);
    } else {
        EXPECT_EQ(client.end(), sc.end) << "error " << client.error();
    }
    // The client can see the end before the host has recorded the new state, so wait for it
    // instead of taking a snapshot straight away.
    ASSERT_TRUE(WaitFor([&](const Recording& r) { return r.connections[c].state == sc.state; }));
    Recording r = server_->Snapshot();
    if (std::string(sc.name) == "StallNeverAnswers") {
        EXPECT_TRUE(r.connections[c].stalled);
        EXPECT_EQ(r.CountRequests(c), 1u);  // still read and recorded
        EXPECT_FALSE(r.connections[c].openReplySent);
        // Nor do events go out, though it subscribed: the route refuses them,
        // so the in-process sink would not get them either.
        ASSERT_TRUE(client.Write(host::BuildSubscribeEventRequest(2, 65, "1sec")));
        ASSERT_TRUE(WaitFor([&](const Recording& x) { return x.CountRequests(c) == 2; }));
        server_->Tick();
        EXPECT_EQ(server_->Snapshot().connections[c].eventsSent, 0u);
        EXPECT_TRUE(client.ReadSome(64, 200ms).empty());
    }
    if (std::string(sc.name) == "CloseAfterHundredBytes") {
        // Exactly 100, although the client wrote a whole OpenRequest: the host takes no bytes
        // beyond the trigger.
        EXPECT_EQ(r.connections[c].bytesReceived, 100u);
        EXPECT_EQ(r.CountRequests(c), 0u);
    }
}

// Eight cases on two transports give sixteen tests, with names such as BadLength_Pipe.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkServerScriptTest,
    ::testing::Combine(::testing::ValuesIn(kScriptCases),
                       ::testing::Values(LinkTransport::Pipe, LinkTransport::Tcp4)),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).name) +
               (std::get<1>(p.param) == LinkTransport::Pipe ? "_Pipe" : "_Tcp4");
    });

// A reset right after the reply: TCP sends an RST, the pipe is disconnected.
// Either way the client sees a failure, not an orderly end, and gets no more
// than the reply.
TEST_P(LinkServerTransportTest, ResetAfterOpenReplyFailsTheStream) {
    if (GetParam() == LinkTransport::Tcp6) GTEST_SKIP() << "covered by Tcp4";
    StartServer(L"reset");
    host::ConnectionScript s;
    s.trigger = ScriptTrigger::AfterOpenReply;
    // The pause gives the client time to read the reply before the connection is torn down.
    s.steps = {ScriptStep::Pause(100ms), ScriptStep::Reset()};
    server_->ScriptNextConnection(s);
    RawStream client;
    size_t c = Connect(client, GetParam());
    ASSERT_TRUE(client.Write(Open(1)));
    std::vector<uint8_t> got = client.ReadToEnd();
    // A reset may discard bytes the client hasn't read yet, so a shorter result is accepted, but
    // never a longer one.
    EXPECT_LE(got.size(), host::kOpenReplySize);
    // RawStream reports Closed for a zero-byte TCP read or a broken pipe. A reset socket or a
    // disconnected pipe gives another error and so ends as Failed.
    EXPECT_EQ(client.end(), End::Failed) << "error " << client.error();
    EXPECT_TRUE(WaitFor([&](const Recording& r) { return r.connections[c].state == ConnectionState::ResetByHost; }));
}

// A connection that stops reading takes none of the client's bytes, while it
// still writes; once it reads again every request arrives, in order.
TEST_P(LinkServerTransportTest, StopReadingHoldsRequestsUntilResumed) {
    if (GetParam() == LinkTransport::Tcp6) GTEST_SKIP() << "covered by Tcp4";
    StartServer(L"stopread");
    // Triggered by the bytes of the OpenRequest: no read of the host is
    // posted beyond them, so not one byte more is taken.
    host::ConnectionScript s;
    s.trigger = ScriptTrigger::BytesReceived;
    s.count = host::kOpenRequestSize;
    s.steps = {ScriptStep::StopReading()};
    server_->ScriptNextConnection(s);
    RawStream client;
    size_t c = Connect(client, GetParam());
    ASSERT_TRUE(client.Write(Open(1)));
    // The later requests may only be written once reading has stopped, or the host could still
    // take some of them.
    ASSERT_TRUE(WaitFor([&](const Recording& r) { return r.connections[c].readingStopped; }));
    // Write waits for each pipe write to complete, so these small requests must fit in the pipe's
    // buffer while the host isn't reading.
    for (uint32_t sequence = 2; sequence <= 4; ++sequence)
        ASSERT_TRUE(client.Write(host::BuildSubscribeEventRequest(sequence, sequence, "1sec")));
    // Runs on the server's thread after whatever the writes completed there.
    server_->Tick();
    EXPECT_EQ(server_->Snapshot().CountRequests(c), 1u);
    EXPECT_EQ(client.Read(host::kOpenReplySize).size(), host::kOpenReplySize) << "it still writes";

    host::ConnectionScript resume;
    // This connection was accepted long ago, so the trigger is already met and the script can run
    // without any new bytes from the client.
    resume.trigger = ScriptTrigger::Accepted;
    resume.steps = {ScriptStep::ResumeReading()};
    ASSERT_TRUE(server_->ScriptConnection(c, resume));
    // One OpenRequest from before the stop plus the three held back.
    ASSERT_TRUE(WaitFor([&](const Recording& r) { return r.CountRequests(c) == 4; }));
    Recording r = server_->Snapshot();
    EXPECT_FALSE(r.connections[c].readingStopped);
    std::vector<uint32_t> sequences;
    for (const host::RecordedRequest& request : r.requests) sequences.push_back(request.parsed.header.sequence);
    EXPECT_THAT(sequences, ::testing::ElementsAre(1u, 2u, 3u, 4u));
}

TEST_F(LinkServerTest, StandardPipeNameIsTheDefault) {
    // Started without StartServer, which would replace an empty pipe name with a test name and
    // hide the default being checked.
    const LinkServerOptions options = test_support::PipeOnlyServer();
    server_ = std::make_unique<LinkServer>(options);
    ASSERT_TRUE(server_->Start()) << server_->LastError();
    EXPECT_EQ(server_->PipeName(), hostsim::kStandardPipeLocalName);
    EXPECT_EQ(server_->PortIPv4(), 0);
    RawStream client;
    ASSERT_TRUE(client.OpenPipe(hostsim::kStandardPipeLocalName));
    // A second server cannot take the same name.
    LinkServer rival(options);
    EXPECT_FALSE(rival.Start());
    EXPECT_THAT(rival.LastError(), ::testing::HasSubstr("already served"));
}

// The module's own client against the host: every request it builds parses
// back, strictly, to the values it was given.
TEST_F(LinkServerTest, ClientRequestsParseBackToTheValuesGiven) {
    LinkServerOptions options = test_support::PipeOnlyServer();
    options.pipeName = hostsim::kStandardPipeLocalName;
    server_ = std::make_unique<LinkServer>(options);
    ASSERT_TRUE(server_->Start()) << server_->LastError();

    simlink::SimLinkClient* client = nullptr;
    ASSERT_EQ(simlink::ClientOpen(&client, "C:\\gauges\\charger.dll", nullptr, 0, nullptr,
                                  simlink::kNoConfiguration),
              S_OK);
    double volts = 22.5;
    EXPECT_EQ(simlink::ClientSubscribeEvent(client, 65, "1sec"), S_OK);
    EXPECT_EQ(simlink::ClientDefineDatum(client, 128, "ELECTRICAL BATTERY VOLTAGE", "Volts", 4, 0.25f,
                                         0xFFFFFFFF),
              S_OK);
    EXPECT_EQ(simlink::ClientSetObjectData(client, 128, 0, 3, 0, 8, &volts), S_OK);
    ASSERT_TRUE(WaitFor([](const Recording& r) { return r.requests.size() == 4; }))
        << server_->Snapshot().requests.size();
    simlink::ClientClose(client);

    Recording r = server_->Snapshot();
    uint32_t lastSequence = 0;
    for (const auto& request : r.requests) {
        EXPECT_TRUE(request.parsed.ok()) << host::ParseErrorText(request.parsed.error);
        EXPECT_GT(request.parsed.header.sequence, lastSequence);
        lastSequence = request.parsed.header.sequence;
    }
    ASSERT_EQ(r.requests.size(), 4u);
    EXPECT_EQ(std::get<host::OpenRequestFields>(r.requests[0].parsed.body).applicationName,
              "C:\\gauges\\charger.dll");
    const auto& sub = std::get<host::SubscribeEventFields>(r.requests[1].parsed.body);
    EXPECT_EQ(sub.eventId, 65u);
    EXPECT_EQ(sub.eventName, "1sec");
    test_support::ExpectBatteryVoltageDefinition(std::get<host::DefineDatumFields>(r.requests[2].parsed.body),
                                                 0.25f);
    const auto& set = std::get<host::SetObjectDataFields>(r.requests[3].parsed.body);
    EXPECT_EQ(set.definitionId, 128u);
    EXPECT_EQ(set.objectId, 0u);
    EXPECT_EQ(set.flags, 3u);
    EXPECT_EQ(set.elementCount, 1u);  // 0 goes out as 1
    EXPECT_EQ(set.elementSize, 8u);
    EXPECT_EQ(server_->battery().Voltage(), 22.5);
}

}  // namespace
