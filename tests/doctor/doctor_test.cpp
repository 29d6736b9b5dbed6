// The connection doctor against the stand-in server: its report of the
// decision list's main paths, of a malformed registry port and of a section
// that is missing; the JSON form; and the simhost command's exit codes.
#include "doctor.h"

#include "config_environment.h"
#include "host_identity.h"
#include "link_server.h"
#include "no_client_left.h"

#include <gtest/gtest.h>

#include <ws2tcpip.h>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host::doctor {
namespace {

using namespace std::chrono_literals;
using simlink::ConfigFolder;
using simlink::ConnectionProtocol;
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

// ---- a small JSON reader: true when the text is one well-formed value ------

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : text_(text) {}

    // One value and nothing after it; the keys of the outer object are kept.
    bool ReadDocument() {
        depth_ = 0;
        return Value() && (Space(), at_ == text_.size());
    }
    std::set<std::string> topKeys;

private:
    void Space() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    bool Take(char c) {
        Space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool Word(const char* word) {
        Space();
        const std::string w(word);
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    bool String(std::string* out) {
        if (!Take('"')) return false;
        for (; at_ < text_.size(); ++at_) {
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (++at_ >= text_.size()) return false;
                const char e = text_[at_];
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i)
                        if (++at_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_])))
                            return false;
                } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                    return false;
                }
                if (out) *out += '?';
                continue;
            }
            if (out) *out += c;
        }
        return false;
    }
    bool Number() {
        Space();
        const size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) ||
                                      text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E' ||
                                      text_[at_] == '+' || text_[at_] == '-'))
            ++at_;
        return at_ > start && std::isdigit(static_cast<unsigned char>(text_[at_ - 1]));
    }
    bool Value() {
        Space();
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '{': return Object();
            case '[': return Array();
            case '"': return String(nullptr);
            case 't': return Word("true");
            case 'f': return Word("false");
            case 'n': return Word("null");
            default: return Number();
        }
    }
    bool Object() {
        const bool outer = depth_++ == 0;
        Take('{');
        if (Take('}')) return true;
        do {
            std::string key;
            if (!String(&key) || !Take(':') || !Value()) return false;
            if (outer) topKeys.insert(key);
        } while (Take(','));
        return Take('}');
    }
    bool Array() {
        ++depth_;
        Take('[');
        if (Take(']')) return true;
        do {
            if (!Value()) return false;
        } while (Take(','));
        return Take(']');
    }

    const std::string text_;
    size_t at_ = 0;
    int depth_ = 0;
};

// ---- the library entry against the stand-in server ------------------------

enum class Server {
    None,
    PipeAndTcp,
    TcpOnly,
    BusyPipe,  // every pipe instance held for longer than the client waits, no TCP
};

struct DoctorCase {
    const char* name;
    Server server;
    // Registry values: "{port4}" and "{port6}" are the server's ports,
    // "{closed4}" and "{closed6}" ports on which nothing listens; empty for none.
    std::wstring published4;
    std::wstring published6;
    std::string section;  // the current directory's file for the index: its key lines
    uint32_t index;
    int32_t result;
    std::string attempts;
    std::vector<std::string> situations;
};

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

// Starts the stand-in server in `server`, with no "1sec" ticks: the doctor
// opens and closes and waits for no event. Callers wrap it in
// ASSERT_NO_FATAL_FAILURE, so that a server that cannot start ends the test.
void StartServer(std::optional<LinkServer>& server, LinkServerOptions options = {}) {
    options.tickInterval = 0ms;
    server.emplace(options);
    ASSERT_TRUE(server->Start()) << server->LastError();
}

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
};

const std::string kStandardPipe = Utf8(hostsim::kStandardPipeLocalName);

TEST_F(Doctor, ReportsTheMainPathsOfTheDecisionList) {
    const DoctorCase cases[] = {
        {"PipeConnectsFirst", Server::PipeAndTcp, L"{port4}", L"{port6}", "", simlink::kNoConfiguration,
         S_OK, "P+", {}},
        {"PipeAbsentThenIPv6ThenIPv4", Server::TcpOnly, L"{port4}", L"{closed6}", "",
         simlink::kNoConfiguration, S_OK, "P-open=2 6-connect=10061 4+", {}},
        // Each pipe attempt waits its 5 seconds for an instance, then gives up.
        {"PipeBusy", Server::BusyPipe, L"", L"", "", simlink::kNoConfiguration, E_FAIL,
         "P-wait=121 6. 4. P-wait=121", {"pipe-busy", "no-port", "no-port"}},
        {"NothingListening", Server::None, L"", L"", "", simlink::kNoConfiguration, E_FAIL,
         "P-open=2 6. 4. P-open=2", {"pipe-not-found", "no-port", "no-port"}},
        // A published value too long to be a port: named as malformed, and
        // its step's lack of a port is not blamed on the simulator.
        {"PublishedPortTooLong", Server::None, L"123456789012", L"", "", simlink::kNoConfiguration,
         E_FAIL, "P-open=2 6. 4. P-open=2", {"malformed-registry-port", "pipe-not-found", "no-port"}},
        {"ConfiguredPortRefusedThenStandardPipe", Server::PipeAndTcp, L"", L"",
         "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort={closed4}\r\n", 2, S_OK, "4-connect=10061 P+", {}},
        // Any address but the loopback one is tried alone (127.0.0.2 is this
        // machine too, so the refusal comes at once).
        {"ConfiguredOtherAddressRefusedAlone", Server::PipeAndTcp, L"{port4}", L"",
         "Protocol=IPv4\r\nAddress=127.0.0.2\r\nPort={closed4}\r\n", 0, E_FAIL,
         "4-connect=10061", {"tcp-refused"}},
    };
    for (const DoctorCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        std::optional<LinkServer> server;
        if (c.server != Server::None) {
            LinkServerOptions options;
            if (c.server == Server::TcpOnly) options.pipeName = L"-";
            if (c.server == Server::BusyPipe) options.tcp = false;
            ASSERT_NO_FATAL_FAILURE(StartServer(server, options));
            if (c.server == Server::BusyPipe) {
                ASSERT_TRUE(server->HoldPipeBusy(10min));
            }
            if (server->PortIPv6() == 0 && c.published6 == L"{port6}") {
                ADD_FAILURE() << "no IPv6 loopback on this machine";
                continue;
            }
        }
        const LinkServer* serving = server ? &*server : nullptr;
        const uint16_t closed4 = ClosedPort(AF_INET);
        const uint16_t closed6 = ClosedPort(AF_INET6);
        if (!c.published4.empty())
            environment.SetPort(ConnectionProtocol::IPv4, Fill(c.published4, serving, closed4, closed6));
        if (!c.published6.empty())
            environment.SetPort(ConnectionProtocol::IPv6, Fill(c.published6, serving, closed4, closed6));
        if (!c.section.empty()) {
            const std::wstring lines = Fill(std::wstring(c.section.begin(), c.section.end()), serving,
                                            closed4, closed6);
            environment.WriteFile(ConfigFolder::CurrentDirectory,
                                  SectionHeader(c.index) + std::string(lines.begin(), lines.end()));
        }

        const Report report = Diagnose(c.index);
        EXPECT_EQ(report.result, c.result);
        EXPECT_EQ(Words(report), c.attempts);
        EXPECT_EQ(Situations(report), c.situations);
        EXPECT_EQ(report.connected(), c.result == S_OK);
        if (c.result == S_OK) {
            ASSERT_TRUE(report.closeResult.has_value());
            EXPECT_EQ(*report.closeResult, S_OK);
            // The client closed again: the server sees its one connection end.
            EXPECT_TRUE(server->WaitFor(
                [](const Recording& r) {
                    return r.connections.size() == 1 && r.connections[0].state != ConnectionState::Open;
                },
                10s));
        } else {
            EXPECT_FALSE(report.closeResult.has_value());
        }
        // Both published ports as the client read them, before the open.
        ASSERT_GE(report.ports.size(), 2u);
        EXPECT_EQ(report.ports[0].valueName, hostsim::kPortValueIPv6);
        EXPECT_EQ(report.ports[1].valueName, hostsim::kPortValueIPv4);
        EXPECT_FALSE(report.ports[0].duringOpen);
        EXPECT_EQ(report.ports[1].wellFormed, c.published4.starts_with(L"{"));

        const std::string text = FormatText(report);
        for (const Advice& a : report.advice) EXPECT_NE(text.find(a.text), std::string::npos);
        if (c.result == E_FAIL) {
            EXPECT_NE(text.find("E_FAIL 0x80004005"), std::string::npos);
        }
    }
}

// Nothing listening: the pipe's advice names it in plain words, each failed
// attempt carries the system's text, and the JSON form is one well-formed
// object with every part.
TEST_F(Doctor, NothingListeningNamesThePipeInTextAndJson) {
    ConfigEnvironment environment;
    const Report report = Diagnose(simlink::kNoConfiguration);
    ASSERT_EQ(report.attempts.size(), 4u);
    EXPECT_EQ(report.attempts[0].target, hostsim::kStandardPipeLocalName);
    EXPECT_EQ(report.attempts[0].errorName, "ERROR_FILE_NOT_FOUND");
    EXPECT_FALSE(report.attempts[0].errorText.empty());
    ASSERT_FALSE(report.advice.empty());
    EXPECT_EQ(report.advice[0].text,
              "nothing listens on the pipe " + kStandardPipe + ": is the simulator running?");

    const std::string json = FormatJson(report);
    JsonReader reader(json);
    ASSERT_TRUE(reader.ReadDocument()) << json;
    EXPECT_EQ(reader.topKeys, (std::set<std::string>{"index", "section", "indexCheck", "folders", "keys",
                                                     "settings", "ports", "attempts", "result", "advice"}));
    EXPECT_NE(json.find("\"target\":" + JsonString(kStandardPipe)), std::string::npos);
    EXPECT_NE(json.find("\"situation\":\"pipe-not-found\""), std::string::npos);
    EXPECT_NE(json.find("\"hresult\":\"0x80004005\""), std::string::npos);
}

struct MalformedCase {
    const char* name;
    std::wstring data;  // the value's characters, its terminator included
    unsigned long type;
    simlink::RegistryPortOutcome outcome;
};

// A published port that is not what the simulator writes is reported as
// malformed, in the port list and in the advice, whatever the client then makes of it.
TEST_F(Doctor, MalformedRegistryPortIsReportedAsMalformed) {
    using enum simlink::RegistryPortOutcome;
    const MalformedCase cases[] = {
        {"TwelveCharacters", std::wstring(L"123456789012") + L'\0', REG_SZ, TooLong},
        {"PortZero", std::wstring(L"0") + L'\0', REG_SZ, Read},
        {"AboveTheLastPort", std::wstring(L"65536") + L'\0', REG_SZ, Read},
        // 50000 written as a number: the client reads its bytes as one character.
        {"NumberValue", std::wstring(1, static_cast<wchar_t>(50000)) + L'\0', REG_DWORD, Read},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        // Only the pipe listens, so the TCP steps reach no server whatever their port.
        LinkServerOptions options;
        options.tcp = false;
        std::optional<LinkServer> server;
        ASSERT_NO_FATAL_FAILURE(StartServer(server, options));
        environment.SetPortBytes(ConnectionProtocol::IPv4, c.data.c_str(),
                                 static_cast<unsigned long>(c.type == REG_DWORD ? 4 : c.data.size() * 2),
                                 c.type);

        const Report report = Diagnose(simlink::kNoConfiguration);
        EXPECT_EQ(report.result, S_OK);
        ASSERT_GE(report.ports.size(), 2u);
        const PortFinding& port = report.ports[1];
        EXPECT_EQ(port.valueName, hostsim::kPortValueIPv4);
        EXPECT_EQ(port.outcome, c.outcome);
        EXPECT_FALSE(port.wellFormed);
        EXPECT_EQ(port.type, c.outcome == Read ? c.type : static_cast<unsigned long>(REG_SZ));
        ASSERT_EQ(Situations(report), std::vector<std::string>{"malformed-registry-port"});
        EXPECT_NE(report.advice[0].text.find(Utf8(hostsim::kPortValueIPv4)), std::string::npos);
        EXPECT_NE(FormatText(report).find("MALFORMED"), std::string::npos);
    }
}

// An index whose section no file has: every file is reported with its
// section missing, the index is refused with E_INVALIDARG, nothing is tried.
TEST_F(Doctor, SectionMissingIsReportedAndTheIndexRefused) {
    ConfigEnvironment environment;
    std::optional<LinkServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server));
    environment.WriteFile(ConfigFolder::Documents, SectionHeader(0) + "Protocol=IPv4\r\n");
    environment.WriteFile(ConfigFolder::CurrentDirectory, SectionHeader(5));  // a header, no keys

    const Report report = Diagnose(5);
    EXPECT_EQ(report.result, E_INVALIDARG);
    EXPECT_EQ(report.openResult, simlink::OpenResult::BadConfigIndex);
    EXPECT_EQ(report.indexCheck, simlink::kNoSuchConfiguration);
    EXPECT_EQ(report.section, L"SimLink.5");
    ASSERT_EQ(report.folders.size(), 3u);
    const bool exists[] = {false, true, true};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(report.folders[i].path, environment.FilePath(report.folders[i].folder));
        EXPECT_EQ(report.folders[i].exists, exists[i]);
        EXPECT_FALSE(report.folders[i].sectionPresent);
        EXPECT_FALSE(report.folders[i].read);
    }
    EXPECT_TRUE(report.keys.empty());
    EXPECT_FALSE(report.settings.has_value());
    EXPECT_TRUE(report.attempts.empty());
    ASSERT_EQ(Situations(report), std::vector<std::string>{"bad-config-index"});
    EXPECT_NE(report.advice[0].text.find("[SimLink.5]"), std::string::npos);
    EXPECT_TRUE(server->Snapshot().connections.empty());
}

// A section that is there: its file is named, its keys and their effects
// listed, and the settings are what they made.
TEST_F(Doctor, KeysOfTheSectionAndTheirEffects) {
    ConfigEnvironment environment;
    std::optional<LinkServer> server;
    ASSERT_NO_FATAL_FAILURE(StartServer(server));
    environment.WriteFile(ConfigFolder::PublicDocuments,
                          SectionHeader(3) + "Protocol=Pipe\r\nMaxReceiveSize=50000\r\n");
    environment.WriteFile(ConfigFolder::CurrentDirectory,
                          SectionHeader(3) + "Protocol=carrier pigeon\r\nMaxReceiveSize=1000\r\nDisableNagle=1\r\n");

    const Report report = Diagnose(3);
    EXPECT_EQ(report.result, S_OK);
    EXPECT_EQ(Words(report), "P+");
    ASSERT_EQ(report.folders.size(), 3u);
    EXPECT_TRUE(report.folders[0].sectionPresent);
    EXPECT_FALSE(report.folders[1].exists);
    EXPECT_TRUE(report.folders[2].sectionPresent);
    for (const FolderFinding& f : report.folders) EXPECT_TRUE(f.read);

    std::vector<std::string> changes;
    for (const KeyFinding& k : report.keys)
        if (k.effect != simlink::KeyEffect::NoValue) changes.push_back(Utf8(k.key) + ": " + k.effectText);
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

TEST(DoctorIndex, ParsesNumbersAndNoneAndRefusesTheRest) {
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"none", simlink::kNoConfiguration}, {"0", 0u},          {"7", 7u},
        {"4294967295", 0xFFFFFFFFu},         {"0x10", 16u},      {"0XfFfFfFfF", 0xFFFFFFFFu},
        {"4294967296", std::nullopt},        {"", std::nullopt}, {"-1", std::nullopt},
        {"5a", std::nullopt},                {"0x", std::nullopt}, {"None", std::nullopt},
        {"12345678901", std::nullopt},       {"0x100000000", std::nullopt}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseIndex(text), expected) << text;
}

TEST(DoctorJson, StringsAreEscaped) {
    EXPECT_EQ(JsonString("a\"b\\c\nd\x01\xc3\xa9"), "\"a\\\"b\\\\c\\nd\\u0001\xc3\xa9\"");
    JsonReader reader("{\"a\":[1,2.5,-3],\"b\":{\"c\":null,\"d\":[true,false]},\"e\":\"x\\u0001\"}");
    EXPECT_TRUE(reader.ReadDocument());
    for (const char* broken : {"{\"a\":1", "{\"a\" 1}", "[1,]", "{\"a\":\"\x01\"}", "{} {}"}) {
        JsonReader bad(broken);
        EXPECT_FALSE(bad.ReadDocument()) << broken;
    }
}

// ---- the simhost command ------------------------------------------------------

struct ProgramRun {
    DWORD exitCode = 0;
    std::string output;  // standard output and error together
};

// simhost.exe (built beside this program) with these arguments, to its end.
ProgramRun RunSimhost(const std::wstring& arguments) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring program(self);
    program = program.substr(0, program.find_last_of(L"\\/") + 1) + L"simhost.exe";

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ProgramRun run;
    if (!::CreatePipe(&read, &write, &inherit, 0)) return run;
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write;
    startup.hStdError = write;
    std::wstring command = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &startup, &process);
    ::CloseHandle(write);
    if (!started) {
        ::CloseHandle(read);
        run.exitCode = 0xFFFFFFFF;
        return run;
    }
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) run.output.append(buffer, got);
    ::WaitForSingleObject(process.hProcess, 60000);
    ::GetExitCodeProcess(process.hProcess, &run.exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(read);
    return run;
}

struct CommandCase {
    const char* name;
    bool server;
    std::wstring arguments;
    DWORD exitCode;
    std::string says;
};

TEST(DoctorCommand, ExitCodeSaysWhetherItConnected) {
    const CommandCase cases[] = {
        {"Connects", true, L"doctor", 0, "connected on " + kStandardPipe},
        {"NothingListens", false, L"doctor --index none", 1, "is the simulator running?"},
        {"JsonForScripts", false, L"doctor --json", 1, "\"situation\":\"pipe-not-found\""},
        {"SectionMissing", true, L"doctor --index=9", 1, "E_INVALIDARG 0x80070057"},
        {"IndexNotANumber", false, L"doctor --index five", 2, "--index takes a number"},
        {"UnknownOption", false, L"doctor --verbose", 2, "unknown option --verbose"},
        {"StrayArgument", false, L"doctor 3", 2, "unexpected argument '3'"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigEnvironment environment;
        std::optional<LinkServer> server;
        if (c.server) {
            ASSERT_NO_FATAL_FAILURE(StartServer(server));
        }
        const ProgramRun run = RunSimhost(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        if (c.arguments.find(L"--json") != std::wstring::npos) {
            std::string json = run.output;
            while (!json.empty() && (json.back() == '\n' || json.back() == '\r')) json.pop_back();
            JsonReader reader(json);
            EXPECT_TRUE(reader.ReadDocument()) << json;
        }
    }
}

}  // namespace
}  // namespace host::doctor
