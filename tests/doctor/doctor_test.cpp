// The connection doctor against the stand-in server: the decision list's
// main paths and why each stopped, the verdicts on registry ports and Port
// keys (each agreeing with what the client does), the warning when only a
// fallback connected, the open reply, a server that closes before any
// reply (one verdict however the close is met), a missing section, and the
// JSON form read back with nlohmann-json against the fields and situations
// its page explains.
#include "diagnose.h"

#include "advice.h"
#include "config_environment.h"
#include "doctor_command.h"
#include "doctor_docs.h"
#include "host_identity.h"
#include "json_report.h"
#include "link_server.h"
#include "names.h"
#include "no_client_left.h"
#include "open_recorder.h"
#include "text_report.h"

#include <simlink/results.h>

#include <gtest/gtest.h>

#include <ws2tcpip.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace doctor {
namespace {

using namespace std::chrono_literals;
using host::LinkServer;
using host::LinkServerOptions;
using simlink::ConfigFolder;
using simlink::ConnectionProtocol;
using simlink::SequenceStop;
using simlink::testing::ConfigEnvironment;
using simlink::testing::SectionHeader;

// A TCP port on a loopback address that nobody listens on: bound, then freed.
uint16_t ClosedPort(int family) {
    SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage address{};
    int length = 0;
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        length = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a4;
    }
    ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(s);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// An attempt as a word: P, 6 or 4, then + connected, . not tried, or - with
// the failing call and its error ("P-open=2").
std::string Words(const Report& report) {
    std::string words;
    for (const AttemptFinding& a : report.attempts) {
        std::string word = a.transport == simlink::ChannelTransport::Pipe ? "P"
                           : a.family == AF_INET6                         ? "6"
                                                                          : "4";
        if (a.connected) {
            word += "+";
        } else if (a.stage == simlink::ConnectStage::None) {
            word += ".";
        } else {
            const char* call = a.stage == simlink::ConnectStage::OpenPipe        ? "open"
                               : a.stage == simlink::ConnectStage::WaitPipe      ? "wait"
                               : a.stage == simlink::ConnectStage::ConnectSocket ? "connect"
                                                                                 : "other";
            word += std::string("-") + call + "=" + std::to_string(a.error);
        }
        words += (words.empty() ? "" : " ") + word;
    }
    return words;
}

std::vector<std::string> Situations(const Report& report) {
    std::vector<std::string> names;
    for (const Advice& a : report.advice) names.push_back(a.situation);
    return names;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

enum class Server {
    None,
    PipeAndTcp,
    TcpOnly,
    PipeOnly,
    BusyPipe,  // every pipe instance held for longer than the client waits, no TCP
};

// "{port4}" and "{port6}" are the server's ports, "{closed4}" and "{closed6}"
// ports on which nothing listens.
std::wstring Fill(std::wstring text, const LinkServer* server, uint16_t closed4, uint16_t closed6) {
    const std::pair<std::wstring, uint16_t> fills[] = {
        {L"{port4}", server ? server->PortIPv4() : 0},
        {L"{port6}", server ? server->PortIPv6() : 0},
        {L"{closed4}", closed4},
        {L"{closed6}", closed6}};
    for (const auto& [key, value] : fills)
        for (size_t at; (at = text.find(key)) != std::wstring::npos;)
            text.replace(at, key.size(), std::to_wstring(value));
    return text;
}

// The stand-in server with no "1sec" ticks. Callers wrap it in
// ASSERT_NO_FATAL_FAILURE, so that a server that cannot start ends the test.
void StartServer(std::optional<LinkServer>& server, Server kind, LinkServerOptions options = {}) {
    if (kind == Server::None) return;
    options.tickInterval = 0ms;
    if (kind == Server::TcpOnly) options.pipeName = L"-";
    if (kind == Server::BusyPipe || kind == Server::PipeOnly) options.tcp = false;
    server.emplace(options);
    ASSERT_TRUE(server->Start()) << server->LastError();
    if (kind == Server::BusyPipe) {
        ASSERT_TRUE(server->HoldPipeBusy(10min));
    }
}

// One run's conditions: the server, the published ports and the current
// directory's file for the index (its key lines); fills as for Fill.
struct Conditions {
    Server server = Server::None;
    std::wstring published4 = {};
    std::wstring published6 = {};
    std::string section = {};
    uint32_t index = simlink::kNoConfiguration;
};

class Doctor : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);  // the test's own, for ClosedPort
    }
    void TearDown() override {
        ::WSACleanup();
        test_support::ExpectNoClientLeft();
    }

    // Sets up the conditions in `environment` and `server`, and diagnoses.
    Report Run(const Conditions& s, ConfigEnvironment& environment, std::optional<LinkServer>& server) {
        StartServer(server, s.server);
        const LinkServer* serving = server ? &*server : nullptr;
        const uint16_t closed4 = ClosedPort(AF_INET);
        const uint16_t closed6 = ClosedPort(AF_INET6);
        if (!s.published4.empty())
            environment.SetPort(ConnectionProtocol::IPv4, Fill(s.published4, serving, closed4, closed6));
        if (!s.published6.empty())
            environment.SetPort(ConnectionProtocol::IPv6, Fill(s.published6, serving, closed4, closed6));
        if (!s.section.empty()) {
            const std::wstring lines =
                Fill(std::wstring(s.section.begin(), s.section.end()), serving, closed4, closed6);
            environment.WriteFile(ConfigFolder::CurrentDirectory,
                                  SectionHeader(s.index) + std::string(lines.begin(), lines.end()));
        }
        return Diagnose(s.index);
    }
};

const std::string kStandardPipe = Utf8(hostsim::kStandardPipeLocalName);

struct PathCase {
    const char* name;
    Conditions conditions;
    int32_t result;
    std::string attempts;
    std::optional<SequenceStop> stop;
    std::string stopSays;  // part of the sentence that says why the sequence stopped
    std::vector<std::string> situations;
};

// Each path: its attempts, why the sequence ended there, and the advice;
// a connection made is closed again and its open reply seen.
TEST_F(Doctor, ReportsTheMainPathsAndWhyTheSequenceStopped) {
    const PathCase cases[] = {
        {"PipeConnectsFirst", {.server = Server::PipeAndTcp, .published4 = L"{port4}", .published6 = L"{port6}"}, S_OK, "P+",
         SequenceStop::Connected, "connected at the pipe attempt", {}},
        {"PipeAbsentThenIPv6ThenIPv4", {.server = Server::TcpOnly, .published4 = L"{port4}", .published6 = L"{closed6}"}, S_OK,
         "P-open=2 6-connect=10061 4+", SequenceStop::Connected, "connected at the IPv4 attempt", {}},
        // Each pipe attempt waits its 5 seconds for an instance, then gives up.
        {"PipeBusy", {.server = Server::BusyPipe}, E_FAIL, "P-wait=121 6. 4. P-wait=121", SequenceStop::EndOfList,
         "last of the list", {"pipe-busy", "no-port", "no-port"}},
        {"NothingListening", {}, E_FAIL, "P-open=2 6. 4. P-open=2", SequenceStop::EndOfList,
         "stopped after the last pipe attempt", {"pipe-not-found", "no-port", "no-port"}},
        // Any address but the loopback one is tried alone (127.0.0.2 is this
        // machine too, so the refusal comes at once).
        {"ConfiguredOtherIPv4AddressRefusedAlone",
         {.server = Server::PipeAndTcp,
          .published4 = L"{port4}",
          .section = "Protocol=IPv4\r\nAddress=127.0.0.2\r\nPort={closed4}\r\n",
          .index = 0},
         E_FAIL, "4-connect=10061", SequenceStop::NotIPv4Loopback,
         "\"127.0.0.2\" is not \"127.0.0.1\", and only the IPv4 loopback falls back", {"tcp-refused"}},
        // "localhost" is the loopback too, but not by its text: no fallback.
        {"ConfiguredIPv6ByNameRefusedAlone",
         {.server = Server::PipeAndTcp,
          .published4 = L"{port4}",
          .section = "Protocol=IPv6\r\nAddress=localhost\r\nPort={closed6}\r\n",
          .index = 0},
         E_FAIL, "", SequenceStop::NotIPv6Loopback, "\"localhost\" is not \"::1\"", {}},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        std::optional<LinkServer> server;
        const Report report = Run(c.conditions, environment, server);
        if (HasFatalFailure()) return;
        EXPECT_EQ(report.result, c.result);
        if (!c.attempts.empty()) {
            EXPECT_EQ(Words(report), c.attempts);
        }
        ASSERT_EQ(report.stop, c.stop);
        const std::string text = FormatText(report);
        EXPECT_TRUE(Contains(StopText(report), c.stopSays)) << StopText(report);
        EXPECT_TRUE(Contains(text, "The sequence " + StopText(report))) << text;
        if (c.stop != SequenceStop::NotIPv6Loopback) {
            EXPECT_EQ(Situations(report), c.situations);
        }
        for (const Advice& a : report.advice) EXPECT_TRUE(Contains(text, a.text));
        if (c.result == S_OK) {
            ASSERT_TRUE(report.openReply.has_value());
            EXPECT_TRUE(report.openReply->received);
            EXPECT_EQ(ExitCodeOf(report), kExitAnswered);
            ASSERT_TRUE(report.closeResult.has_value());
            EXPECT_EQ(*report.closeResult, S_OK);
            // The client closed again: the server sees its one connection end.
            EXPECT_TRUE(server->WaitFor(
                [](const host::Recording& r) {
                    return r.connections.size() == 1 && r.connections[0].state != host::ConnectionState::Open;
                },
                10s));
        } else {
            EXPECT_EQ(ExitCodeOf(report), kExitNotConnected);
            EXPECT_FALSE(report.closeResult.has_value());
            EXPECT_TRUE(Contains(text, "E_FAIL 0x80004005"));
        }
    }
}

struct PortCase {
    const char* name;
    std::wstring data;  // the value's characters, "{port4}" filled; its terminator given explicitly
    unsigned long bytes;  // 0: all of data
    unsigned long type;
    Server server;
    PortVerdict verdict;
    std::string attempts;
    std::vector<std::string> situations;
};

// The verdict on a published port agrees with what the client does with it:
// a value it connects with is not malformed, whatever its zeros or type.
TEST_F(Doctor, RegistryPortVerdictsAgreeWithTheClient) {
    const PortCase cases[] = {
        {"Port", L"{port4}", 0, REG_SZ, Server::TcpOnly, PortVerdict::Port, "P-open=2 6. 4+", {}},
        // Nine characters with leading zeros: the client connects to the port.
        {"LeadingZeros", L"0000{port4}", 0, REG_SZ, Server::TcpOnly, PortVerdict::Port, "P-open=2 6. 4+", {}},
        // The type is not checked: text stored as bytes connects all the same.
        {"TextAsBinary", L"{port4}", 0, REG_BINARY, Server::TcpOnly, PortVerdict::PortNotAString,
         "P-open=2 6. 4+", {"registry-port-not-a-string"}},
        // Only the pipe listens, so the TCP steps reach no server whatever their port.
        {"TwelveCharacters", L"123456789012", 0, REG_SZ, Server::PipeOnly, PortVerdict::TooLong, "P+",
         {"malformed-registry-port"}},
        {"PortZero", L"0", 0, REG_SZ, Server::PipeOnly, PortVerdict::NotAPort, "P+", {"malformed-registry-port"}},
        {"TheLastPort", L"65535", 0, REG_SZ, Server::PipeOnly, PortVerdict::Port, "P+", {}},
        {"AboveTheLastPort", L"65536", 0, REG_SZ, Server::PipeOnly, PortVerdict::NotAPort, "P+",
         {"malformed-registry-port"}},
        // 50000 written as a number: the client reads its bytes as one character.
        {"NumberValue", std::wstring(1, static_cast<wchar_t>(50000)), 4, REG_DWORD, Server::PipeOnly,
         PortVerdict::NotAPort, "P+", {"malformed-registry-port"}},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        std::optional<LinkServer> server;
        ASSERT_NO_FATAL_FAILURE(StartServer(server, c.server));
        std::wstring data = Fill(c.data, &*server, 0, 0);
        if (c.type == REG_SZ) data += L'\0';
        environment.SetPortBytes(ConnectionProtocol::IPv4, data.c_str(),
                                 c.bytes != 0 ? c.bytes : static_cast<unsigned long>(data.size() * 2), c.type);

        const Report report = Diagnose(simlink::kNoConfiguration);
        EXPECT_EQ(Words(report), c.attempts);
        ASSERT_EQ(report.ports.size(), 2u);
        const PortFinding& port = report.ports[1];
        EXPECT_EQ(port.valueName, hostsim::kPortValueIPv4);
        EXPECT_EQ(port.verdict, c.verdict);
        EXPECT_EQ(Situations(report), c.situations);
        const std::string text = FormatText(report);
        EXPECT_EQ(Contains(text, "MALFORMED"), c.verdict == PortVerdict::NotAPort || c.verdict == PortVerdict::TooLong)
            << text;
        if (c.verdict == PortVerdict::PortNotAString) {
            EXPECT_TRUE(Contains(text, "REG_BINARY, not a string"));
        }
        for (const Advice& a : report.advice) {
            EXPECT_TRUE(Contains(a.text, Utf8(hostsim::kPortValueIPv4)));
            EXPECT_TRUE(Contains(text, a.text));
        }
    }
}

struct KeyCase {
    const char* name;
    std::string lines;
    bool flagged;
};

// A Port key that cannot be a TCP port is flagged as such, not blamed on a
// listener; for the pipe it is the pipe's name, and any text will do.
TEST_F(Doctor, PortKeyOutsideThePortNumbersIsFlagged) {
    const KeyCase cases[] = {
        {"AboveTheLastPort", "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort=99999\r\n", true},
        {"Zero", "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort=0\r\n", true},
        {"ClosedPort", "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort={closed4}\r\n", false},
        {"PipeNamedByDigits", "Protocol=Pipe\r\nPort=99999\r\n", false},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        std::optional<LinkServer> server;
        // Nothing listens anywhere: every attempt fails, and its advice shows.
        const Report report = Run({.section = c.lines, .index = 4}, environment, server);
        const std::vector<std::string> situations = Situations(report);
        const bool flaggedAdvice =
            std::find(situations.begin(), situations.end(), "config-port-out-of-range") != situations.end();
        EXPECT_EQ(flaggedAdvice, c.flagged);
        bool flaggedKey = false;
        for (const KeyFinding& k : report.keys)
            if (k.key == L"Port") flaggedKey = !k.problem.empty();
        EXPECT_EQ(flaggedKey, c.flagged);
        // The flagged port's attempt is not said to find nobody listening.
        if (c.flagged) {
            EXPECT_EQ(std::find(situations.begin(), situations.end(), "tcp-refused"), situations.end());
        }
        EXPECT_EQ(Contains(FormatText(report), "not a port number from 1 to 65535"), c.flagged);
    }
}

// A TCP attempt with no address: the client's lookup takes the empty name as
// this machine, and the report says so and where the lookup led (reports fed
// to the recorder: no connect is made to this machine's other addresses).
TEST_F(Doctor, EmptyAddressIsShownWithWhereItLeads) {
    Report report;
    report.folders.resize(3);
    OpenRecorder recorder(report);
    simlink::ConnectAttempt attempt{simlink::AttemptStep::IPv4, simlink::ChannelTransport::Tcp, AF_INET, L"",
                                    L"1",  0, false, true, false, {simlink::ConnectStage::ConnectSocket, WSAECONNREFUSED}};
    recorder.AttemptBegun(attempt);
    recorder.AttemptEnded(attempt);
    recorder.SequenceStopped(simlink::AttemptStep::IPv4, SequenceStop::NotIPv4Loopback);
    recorder.Finished(simlink::OpenResult::Failed);
    report.result = E_FAIL;
    Conclude(report);

    ASSERT_EQ(report.attempts.size(), 1u);
    const AttemptFinding& a = report.attempts[0];
    EXPECT_EQ(a.target, L"(empty address: this machine) port 1");
    ASSERT_FALSE(a.resolved.empty()) << "the empty name does not resolve";
    EXPECT_TRUE(a.resolved.ends_with(L" port 1"));
    const std::string text = FormatText(report);
    EXPECT_TRUE(Contains(text, "looked up as " + Utf8(a.resolved))) << text;
    ASSERT_EQ(Situations(report), std::vector<std::string>{"tcp-refused"});
    EXPECT_TRUE(Contains(report.advice[0].text, "nothing listens on " + Utf8(a.resolved) +
                                                    " (address \"\" and port \"1\" as looked up)"))
        << report.advice[0].text;
    EXPECT_TRUE(Contains(StopText(report), "its address \"\" is not \"127.0.0.1\""));
}

// The configured transport failed and only the fallback connected: said as
// a warning, not "the connection works".
TEST_F(Doctor, OnlyTheFallbackConnectedIsAWarning) {
    ConfigEnvironment environment;
    std::optional<LinkServer> server;
    const Report report =
        Run({.server = Server::PipeAndTcp, .section = "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort={closed4}\r\n", .index = 2},
            environment, server);
    EXPECT_EQ(report.result, S_OK);
    EXPECT_EQ(Words(report), "4-connect=10061 P+");
    ASSERT_EQ(Situations(report), std::vector<std::string>{"configured-attempt-failed"});
    EXPECT_TRUE(Contains(report.advice[0].text, "configured IPv4 attempt on 127.0.0.1 port "));
    EXPECT_TRUE(Contains(report.advice[0].text, "WSAECONNREFUSED"));
    EXPECT_TRUE(Contains(report.advice[0].text, "only the fallback on " + kStandardPipe + " connected"));
    EXPECT_TRUE(Contains(report.advice[0].text, "[SimLink.2]"));
    EXPECT_FALSE(Contains(FormatText(report), "nothing: the connection works"));
}

struct ReplyCase {
    const char* name;
    std::optional<host::ConnectionScript> script;  // none: the server's own answer
    bool received;
    uint32_t size;
    std::optional<uint32_t> linkId;  // nullopt: the reply's own, non-zero
    int exitCode;
    std::vector<std::string> situations;
};

// Connected is answered only by the open reply: its size and link id are
// reported; a server that never answers, or closes first, is not the simulator.
TEST_F(Doctor, OpenReplyIsAwaitedAndReported) {
    using host::ScriptStep;
    using host::ScriptTrigger;
    const ReplyCase cases[] = {
        {"Answered", std::nullopt, true, 308, std::nullopt, kExitAnswered, {}},
        {"ShortReply", host::ConnectionScript{.trigger = ScriptTrigger::AfterOpenReply, .openReplySize = 100},
         true, 100, 0u,
         kExitAnswered, {}},
        {"NeverAnswers", host::ConnectionScript{.trigger = ScriptTrigger::OpenRequest, .steps = {ScriptStep::Stall()}},
         false, 0, 0u,
         kExitNoOpenReply, {"no-open-reply"}},
        {"ClosesInstead", host::ConnectionScript{.trigger = ScriptTrigger::OpenRequest, .steps = {ScriptStep::Close()}},
         false, 0, 0u,
         kExitNoOpenReply, {"closed-before-open-reply"}},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        std::optional<LinkServer> server;
        ASSERT_NO_FATAL_FAILURE(StartServer(server, Server::PipeOnly));
        if (c.script) server->ScriptNextConnection(*c.script);

        const Report report = Diagnose(simlink::kNoConfiguration);
        EXPECT_EQ(report.result, S_OK);
        ASSERT_TRUE(report.openReply.has_value());
        const OpenReplyFinding& reply = *report.openReply;
        EXPECT_EQ(reply.received, c.received);
        EXPECT_EQ(ExitCodeOf(report), c.exitCode);
        EXPECT_EQ(Situations(report), c.situations);
        const std::string text = FormatText(report);
        if (c.received) {
            EXPECT_EQ(reply.size, c.size);
            EXPECT_TRUE(Contains(text, "open reply of " + std::to_string(c.size) + " bytes")) << text;
            if (c.size >= 304) {
                ASSERT_TRUE(reply.linkId.has_value());
                EXPECT_NE(*reply.linkId, 0u);
                EXPECT_TRUE(Contains(text, "linkId " + std::to_string(*reply.linkId)));
            } else {
                EXPECT_FALSE(reply.linkId.has_value());
            }
        } else {
            // The wait is bounded: about 2 s with no answer, at once when the connection fails.
            EXPECT_LT(reply.milliseconds, 4000);
            if (c.situations[0] == "no-open-reply") {
                EXPECT_GE(reply.milliseconds, 1900);
                EXPECT_TRUE(Contains(text, "connected, but no open reply in 2 s: is this the simulator?")) << text;
            } else {
                EXPECT_NE(reply.connectionFailure, 0);
            }
        }
    }
}

// The report agrees with itself and with its exit code that a connection
// was made and closed before any reply.
void ExpectClosedBeforeAnyReply(const Report& report) {
    EXPECT_EQ(ExitCodeOf(report), kExitNoOpenReply);
    EXPECT_EQ(Situations(report), std::vector<std::string>{"closed-before-open-reply"});
    const nlohmann::json json = nlohmann::json::parse(ToJson(report).dump());
    SCOPED_TRACE(json.dump(1));
    EXPECT_EQ(json["exitCode"], kExitNoOpenReply);
    EXPECT_TRUE(json["attempts"].back()["connected"].get<bool>());
    EXPECT_EQ(json["stop"]["reason"], "connected");
    EXPECT_EQ(json["result"]["open"], "Opened");
    EXPECT_TRUE(json["result"]["connected"].get<bool>());
    EXPECT_FALSE(json["result"]["name"].get<std::string>().starts_with("0x"));
    ASSERT_TRUE(json["openReply"].is_object());
    EXPECT_FALSE(json["openReply"]["received"].get<bool>());
    ASSERT_TRUE(json["openReply"]["connectionFailure"].is_string());
    // An open that failed did so for the connection's failure, before its request went out.
    const bool openFailed = json["result"]["hresult"] != "0x00000000";
    EXPECT_EQ(json["openReply"]["requestSent"], !openFailed);
    if (openFailed) {
        EXPECT_EQ(json["result"]["hresult"], json["openReply"]["connectionFailure"]);
    }
    const std::string text = FormatText(report);
    EXPECT_TRUE(Contains(text, "before an open reply came")) << text;
    EXPECT_FALSE(Contains(text, "no attempt connected")) << text;
}

struct ClosingCase {
    const char* name;
    Server server;
    std::wstring published4;
};

// A server that accepts and closes before any reply is one situation, and
// the doctor gives one verdict for it on every transport.
TEST_F(Doctor, ServerThatAcceptsAndClosesAtOnceIsOneVerdictOnEveryTransport) {
    const ClosingCase cases[] = {
        {"Pipe", Server::PipeOnly, L""},
        {"Tcp", Server::TcpOnly, L"{port4}"},
    };
    for (const ClosingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        std::optional<LinkServer> server;
        ASSERT_NO_FATAL_FAILURE(StartServer(server, c.server));
        if (!c.published4.empty()) environment.SetPort(ConnectionProtocol::IPv4, Fill(c.published4, &*server, 0, 0));
        server->ScriptNextConnection({.trigger = host::ScriptTrigger::Accepted, .steps = {host::ScriptStep::Close()}});
        ExpectClosedBeforeAnyReply(Diagnose(simlink::kNoConfiguration));
    }
}

// Which of the client's operations meets such a close first is a matter of
// timing on either transport: ClientOpen, while it makes the opening request
// (it then fails), or the first dispatch after it. Both, placed by reports
// fed to the recorder, are the same verdict.
TEST_F(Doctor, CloseMetByTheOpenOrByTheDispatchIsTheSameVerdict) {
    const bool openMeetsIt[] = {true, false};
    for (const bool byOpen : openMeetsIt) {
        SCOPED_TRACE(byOpen ? "ClientOpen" : "ClientDispatch");
        Report report;
        report.folders.resize(3);
        OpenRecorder recorder(report);
        const simlink::ConnectAttempt attempt{
            simlink::AttemptStep::FirstPipe, simlink::ChannelTransport::Pipe, 0, L".", L"", 0, false, true, true, {}};
        recorder.AttemptBegun(attempt);
        recorder.AttemptEnded(attempt);
        recorder.SequenceStopped(simlink::AttemptStep::FirstPipe, SequenceStop::Connected);
        recorder.Finished(simlink::OpenResult::Opened);
        const auto broken = static_cast<int32_t>(simlink::kStatusPipeBroken);
        if (byOpen) {
            report.result = broken;
        } else {
            report.openReply.emplace().connectionFailure = broken;
            report.closeResult = broken;
        }
        Conclude(report);
        ExpectClosedBeforeAnyReply(report);
        EXPECT_EQ(ToJson(report)["openReply"]["connectionFailure"], "0xC000014B");
    }
}

// An index whose section no file has: every file is reported with its
// section missing, the index is refused with E_INVALIDARG, nothing is tried.
TEST_F(Doctor, SectionMissingIsReportedAndTheIndexRefused) {
    ConfigEnvironment environment;
    std::optional<LinkServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server, Server::PipeAndTcp));
    environment.WriteFile(ConfigFolder::Documents, SectionHeader(0) + "Protocol=IPv4\r\n");
    environment.WriteFile(ConfigFolder::CurrentDirectory, SectionHeader(5));  // a header, no keys

    const Report report = Diagnose(5);
    EXPECT_EQ(report.result, E_INVALIDARG);
    EXPECT_EQ(report.openResult, simlink::OpenResult::BadConfigIndex);
    EXPECT_FALSE(report.indexAccepted);
    EXPECT_EQ(report.section, L"SimLink.5");
    ASSERT_EQ(report.folders.size(), 3u);
    const bool exists[] = {false, true, true};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(report.folders[i].path, environment.FilePath(report.folders[i].folder));
        EXPECT_EQ(report.folders[i].exists, exists[i]);
        EXPECT_FALSE(report.folders[i].hasSection);
        EXPECT_FALSE(report.folders[i].keysRead);
    }
    EXPECT_TRUE(report.keys.empty());
    EXPECT_FALSE(report.settings.has_value());
    EXPECT_TRUE(report.attempts.empty());
    EXPECT_FALSE(report.stop.has_value());
    ASSERT_EQ(Situations(report), std::vector<std::string>{"bad-config-index"});
    EXPECT_TRUE(Contains(report.advice[0].text, "[SimLink.5]"));
    EXPECT_TRUE(server->Snapshot().connections.empty());
}

// A section that is there: its file is named, its keys and their effects
// listed, and the settings are what they made.
TEST_F(Doctor, KeysOfTheSectionAndTheirEffects) {
    ConfigEnvironment environment;
    std::optional<LinkServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server, Server::PipeAndTcp));
    environment.WriteFile(ConfigFolder::PublicDocuments,
                          SectionHeader(3) + "Protocol=Pipe\r\nMaxReceiveSize=50000\r\n");
    environment.WriteFile(ConfigFolder::CurrentDirectory,
                          SectionHeader(3) + "Protocol=carrier pigeon\r\nMaxReceiveSize=1000\r\nDisableNagle=1\r\n");

    const Report report = Diagnose(3);
    EXPECT_EQ(report.result, S_OK);
    EXPECT_EQ(Words(report), "P+");
    ASSERT_EQ(report.folders.size(), 3u);
    EXPECT_TRUE(report.folders[0].hasSection);
    EXPECT_TRUE(report.folders[0].keysRead);
    // The user's documents file is missing: nothing was read from it.
    EXPECT_FALSE(report.folders[1].exists);
    EXPECT_FALSE(report.folders[1].keysRead);
    EXPECT_TRUE(report.folders[2].hasSection);
    EXPECT_TRUE(report.folders[2].keysRead);

    // Only keys with a value: no row for the keys a file lacks.
    std::vector<std::string> changes;
    for (const KeyFinding& k : report.keys) changes.push_back(Utf8(k.key) + ": " + k.change);
    EXPECT_EQ(changes, (std::vector<std::string>{
                           "Protocol: protocol Pipe",
                           "MaxReceiveSize: maxReceiveSize raised to 50000",
                           "Protocol: not Auto, IPv4, IPv6 or Pipe: ignored",
                           "MaxReceiveSize: maxReceiveSize stays 50000 (the key only raises it)",
                           "DisableNagle: disableNagle on",
                       }));
    ASSERT_TRUE(report.settings.has_value());
    EXPECT_EQ(report.settings->maxReceiveSize, 50000u);
    EXPECT_TRUE(report.settings->disableNagle);
    // The unrecognised value stays a note even though the connection works.
    EXPECT_EQ(Situations(report), std::vector<std::string>{"unrecognised-protocol"});
}

// Every member name in a JSON value, at any depth.
void CollectNames(const nlohmann::json& value, std::set<std::string>& names) {
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            names.insert(name);
            CollectNames(member, names);
        }
    } else if (value.is_array()) {
        for (const nlohmann::json& element : value) CollectNames(element, names);
    }
}

// The JSON form: versioned, one object per finding with nothing for what is
// absent, and every field name and every situation explained on the
// doctor's page.
TEST_F(Doctor, JsonIsOneObjectPerFindingWithItsFieldsDocumented) {
    ConfigEnvironment environment;
    std::optional<LinkServer> server;
    // The files, a refused configured attempt, a fallback and an open reply:
    // every kind of finding, so that every field name shows.
    const Report report = Run({.server = Server::PipeAndTcp,
                               .published4 = L"{port4}",
                               .section = "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort={closed4}\r\n",
                               .index = 2},
                              environment, server);
    const std::string dumped = ToJson(report).dump();
    const nlohmann::json json = nlohmann::json::parse(dumped);

    EXPECT_EQ(json["schema"], kJsonSchema);
    EXPECT_EQ(json["index"], 2);
    EXPECT_EQ(json["exitCode"], kExitAnswered);
    // Two of the three files are missing: they give no key rows and read nothing.
    EXPECT_EQ(json["keys"].size(), 3u);
    for (const nlohmann::json& file : json["files"])
        if (!file["exists"].get<bool>()) {
            EXPECT_FALSE(file["keysRead"].get<bool>());
        }
    ASSERT_EQ(json["attempts"].size(), 2u);
    EXPECT_EQ(json["attempts"][0]["errorName"], "WSAECONNREFUSED");
    EXPECT_EQ(json["attempts"][1]["target"], kStandardPipe);
    EXPECT_TRUE(json["attempts"][1]["stage"].is_null());
    EXPECT_EQ(json["stop"]["reason"], "connected");
    EXPECT_EQ(json["openReply"]["size"], 308);
    EXPECT_EQ(json["registryPorts"][1]["verdict"], "port");
    EXPECT_EQ(json["advice"][0]["situation"], "configured-attempt-failed");

    std::set<std::string> names;
    CollectNames(json, names);
    const std::string page = kDoctorPage;
    for (const std::string& name : names) EXPECT_TRUE(Contains(page, "`" + name + "`")) << name << " is not on the page";
    for (const std::string& situation : SituationNames())
        EXPECT_TRUE(Contains(page, "| `" + situation + "` |")) << situation << " has no row on the page";
}

TEST(DoctorIndex, ParsesNumbersAndNoneAndRefusesTheRest) {
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"none", simlink::kNoConfiguration}, {"0", 0u},          {"7", 7u},
        {"4294967295", 0xFFFFFFFFu},         {"0x10", 16u},      {"0XfFfFfFfF", 0xFFFFFFFFu},
        {"4294967296", std::nullopt},        {"", std::nullopt}, {"-1", std::nullopt},
        {"5a", std::nullopt},                {"0x", std::nullopt}, {"None", std::nullopt},
        {"12345678901", std::nullopt},       {"0x100000000", std::nullopt}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseIndex(text), expected) << text;
}

}  // namespace
}  // namespace doctor
