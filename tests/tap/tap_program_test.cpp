// simlink-tap.exe as a module author runs it: the example client pointed at
// it by a "SimLink.cfg" section, `simhost serve --trace` behind it, and the
// tap's trace read against the server's own; and its command line's
// refusals and warning.
#include "case_name.h"
#include "program_run.h"
#include "server_process.h"
#include "wait_until.h"

#include "run_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using taptest::ReadFileText;
using taptest::TempFolder;
using taptest::Unique;

using Json = nlohmann::json;

// Each direction's records in order, without what differs between two
// views of one record (the moment it was taken, the transport of the side
// that took it). Between the directions the order is each side's own: a
// request and an event that cross are seen in one order by the server and
// may be in the other by the tap.
struct Directions {
    std::vector<Json> requests, messages;
};
Directions ByDirection(const std::string& text) {
    Directions d;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) {
            Json line = Json::parse(text.substr(at, end - at));
            line.erase("time");
            line.erase("via");
            (line["direction"] == "client-to-host" ? d.requests : d.messages).push_back(std::move(line));
        }
        at = end + 1;
    }
    return d;
}

// Runs the example client from a folder whose "SimLink.cfg" holds `section`
// as [SimLink.7], the client opened with index 7.
test_support::ProgramRun RunExampleClient(const std::string& section, int events, const std::string& more = "") {
    const std::wstring folder = TempFolder() + Unique(L"tap-client");
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring config = folder + L"\\SimLink.cfg";
    if (std::FILE* out = ::_wfopen(config.c_str(), L"wb")) {
        std::fprintf(out, "[SimLink.7]\r\n%s", section.c_str());
        std::fclose(out);
    }
    wchar_t before[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, before);
    ::SetCurrentDirectoryW(folder.c_str());  // the client reads the current folder's file
    test_support::ProgramRun run =
        test_support::RunProgram(L"link_client.exe",
                                 L"--events " + std::to_wstring(events) + L" --config-index 7 --timeout-ms 60000 " +
                                     std::wstring(more.begin(), more.end()),
                                 90000);
    ::SetCurrentDirectoryW(before);
    ::DeleteFileW(config.c_str());
    ::RemoveDirectoryW(folder.c_str());
    return run;
}

struct ClientSide {
    const char* name;
    bool pipe;  // else TCP on the IPv4 loopback
};
void PrintTo(const ClientSide& c, std::ostream* os) { *os << c.name; }

class TapProgram : public ::testing::TestWithParam<ClientSide> {};

TEST_P(TapProgram, TheExampleClientsTraceThroughTheTapIsTheServers) {
    const std::wstring serverPipe = Unique(L"tap-program-server");
    const std::wstring tapPipe = Unique(L"tap-program-tap");
    const std::wstring serverTrace = TempFolder() + Unique(L"tap-program-server") + L".jsonl";
    const std::wstring tapTrace = TempFolder() + Unique(L"tap-program-tap") + L".jsonl";
    const std::wstring tapText = TempFolder() + Unique(L"tap-program-tap") + L".txt";

    test_support::ServerProcess server;
    ASSERT_TRUE(server.Start(L"--pipe \"\\\\.\\pipe\\" + serverPipe + L"\" --no-tcp --tick-ms 50 --trace \"" +
                             serverTrace + L"\""));
    test_support::ServerProcess tap;
    const std::wstring listen = GetParam().pipe ? L"--pipe " + tapPipe : L"--port 0";
    ASSERT_TRUE(tap.StartProgram(L"simlink-tap.exe", listen + L" --server-pipe " + serverPipe + L" --trace \"" +
                                                         tapTrace + L"\" --text \"" + tapText + L"\""));

    std::string section;
    if (GetParam().pipe) {
        section = "Protocol=Pipe\r\nPort=" + std::string(tapPipe.begin(), tapPipe.end()) + "\r\n";
    } else {
        const std::string& greeting = tap.said();
        const size_t at = greeting.find("tcp 127.0.0.1 port ");
        ASSERT_NE(at, std::string::npos) << greeting;
        const int port = std::atoi(greeting.c_str() + at + std::strlen("tcp 127.0.0.1 port "));
        section = "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort=" + std::to_string(port) + "\r\n";
    }
    const test_support::ProgramRun client = RunExampleClient(section, 3);
    EXPECT_EQ(client.exitCode, 0u) << client.output;
    tap.Stop();
    server.Stop();

    const Directions byServer = ByDirection(ReadFileText(serverTrace));
    const Directions byTap = ByDirection(ReadFileText(tapTrace));
    const std::string text = ReadFileText(tapText);
    for (const std::wstring& file : {serverTrace, tapTrace, tapText}) ::DeleteFileW(file.c_str());

    // Open, SubscribeEvent, DefineDatum and a SetObjectData per event.
    ASSERT_EQ(byServer.requests.size(), 6u);
    EXPECT_EQ(byTap.requests, byServer.requests);
    // The reply and the events: the server may have let one more event go
    // as the client closed, which the tap no longer read.
    ASSERT_GE(byTap.messages.size(), 4u);
    ASSERT_LE(byTap.messages.size(), byServer.messages.size());
    for (size_t i = 0; i < byServer.messages.size(); ++i) {
        if (i < byTap.messages.size())
            EXPECT_EQ(byTap.messages[i], byServer.messages[i]) << i;
        else
            EXPECT_EQ(byServer.messages[i]["type"], "EventMessage") << i;
    }
    EXPECT_NE(text.find("connection 0: " + std::string(GetParam().pipe ? "pipe" : "tcp4") +
                        ", sent Open seq 1 applicationName \"link_client example\""),
              std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(ClientSides, TapProgram, ::testing::Values(ClientSide{"Pipe", true}, ClientSide{"Tcp", false}),
                         test_support::CaseName<ClientSide>);

// `simhost serve --replay` runs beside the test until the stop file is made:
// its exit code and all it wrote.
class ReplayServer {
public:
    ReplayServer(const std::wstring& trace, const std::wstring& pipe, const wchar_t* timing)
        : stopFile_(TempFolder() + Unique(L"tap-replay-stop")) {
        ::DeleteFileW(stopFile_.c_str());
        thread_ = std::thread([this, trace, pipe, timing] {
            run_ =
                test_support::RunProgram(L"simhost.exe",
                                         L"serve --pipe \"\\\\.\\pipe\\" + pipe + L"\" --no-tcp --replay \"" + trace +
                                             L"\" --timing " + timing + L" --stop-file \"" + stopFile_ + L"\"",
                                         120000);
        });
    }
    // Stops it; what it did.
    test_support::ProgramRun Stop() {
        ::CloseHandle(::CreateFileW(stopFile_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        thread_.join();
        ::DeleteFileW(stopFile_.c_str());
        return run_;
    }

private:
    const std::wstring stopFile_;
    test_support::ProgramRun run_;
    std::thread thread_;
};

// The example client's session recorded through the tap, then played back
// by `simhost serve --replay`: the same client is answered as it was; one
// that writes another voltage is told which field of which request differs,
// and the replay fails.
TEST(TapReplay, ARecordedSessionReplaysAndAChangedRequestIsNamed) {
    const std::wstring serverPipe = Unique(L"tap-record-server");
    const std::wstring tapPipe = Unique(L"tap-record-tap");
    const std::wstring trace = TempFolder() + Unique(L"tap-record") + L".jsonl";
    {
        test_support::ServerProcess server;
        ASSERT_TRUE(server.Start(L"--pipe \"\\\\.\\pipe\\" + serverPipe + L"\" --no-tcp --tick-ms 40"));
        test_support::ServerProcess tap;
        ASSERT_TRUE(tap.StartProgram(L"simlink-tap.exe", L"--pipe " + tapPipe + L" --server-pipe " + serverPipe +
                                                             L" --trace \"" + trace + L"\""));
        const test_support::ProgramRun recorded =
            RunExampleClient("Protocol=Pipe\r\nPort=" + std::string(tapPipe.begin(), tapPipe.end()) + "\r\n", 3);
        ASSERT_EQ(recorded.exitCode, 0u) << recorded.output;
        tap.Stop();
    }
    const std::wstring replayPipe = Unique(L"tap-replay");
    const std::string toReplay = "Protocol=Pipe\r\nPort=" + std::string(replayPipe.begin(), replayPipe.end()) + "\r\n";

    struct Case {
        const wchar_t* timing;
        const char* volts;  // the client's starting voltage; the recording's was 12
        DWORD exitCode;
        const char* said;
    };
    const Case cases[] = {
        {L"immediate", "12", 0, "replay: 6 requests as recorded, 0 not, 0 recorded requests never came"},
        {L"recorded", "12", 0, "replay: 6 requests as recorded, 0 not, 0 recorded requests never came"},
        {L"immediate", "13", 1, "replay: connection 0:   data: recorded [12.05], sent [13.05]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.volts) + " V");
        ReplayServer replay(trace, replayPipe, c.timing);
        // The replay's pipe is there once it is ready.
        ASSERT_TRUE(test_support::WaitUntil(
            [&] {
                return ::WaitNamedPipeW((L"\\\\.\\pipe\\" + replayPipe).c_str(), NMPWAIT_NOWAIT) ||
                       ::GetLastError() != ERROR_FILE_NOT_FOUND;
            },
            std::chrono::seconds(60)));
        const test_support::ProgramRun client = RunExampleClient(toReplay, 3, std::string("--volts ") + c.volts);
        const test_support::ProgramRun served = replay.Stop();
        EXPECT_EQ(client.exitCode, 0u) << client.output;
        EXPECT_EQ(served.exitCode, c.exitCode) << served.output;
        EXPECT_NE(served.output.find(c.said), std::string::npos) << served.output;
        if (c.exitCode != 0) {
            EXPECT_NE(served.output.find("replay: connection 0: SetObjectData sequence 4 is not the recorded "
                                         "SetObjectData sequence 4:"),
                      std::string::npos)
                << served.output;
        }
    }
    ::DeleteFileW(trace.c_str());
}

// What the command line refuses, and the warning that comes with --remote.
TEST(TapCommandLine, RefusalsAndTheRemoteWarning) {
    struct Case {
        const wchar_t* arguments;
        DWORD exitCode;
        const char* said;
    };
    const Case cases[] = {
        {L"--address 192.0.2.1", 2, "simlink-tap: 192.0.2.1 is not a loopback address; --remote allows it"},
        {L"--config-index 5", 2, "simlink-tap: no SimLink.cfg has a section for configuration index 5"},
        {L"--trace Z:\\no\\such\\folder\\t.jsonl", 2, "simlink-tap: cannot write the trace to Z:\\no\\such\\folder"},
        {L"--server-pipe x --server-port 1", 2, "excludes"},
        {L"--remote --port 0", 0, "simlink-tap: warning: --remote: other machines may connect"},
    };
    for (const Case& c : cases) {
        const test_support::ProgramRun run =
            test_support::RunProgram(L"simlink-tap.exe", std::wstring(c.arguments) + L" --duration-s 1");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("ready") != std::string::npos, c.exitCode == 0) << run.output;
    }
}

}  // namespace
