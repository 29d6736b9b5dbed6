// The real gauge module's session taken through the tap and played back to
// it: the module, in the stand-in host with its main window (which calls
// the module's dispatch), opens the standard pipe, where the tap listens in
// front of a server of its own; that server's open reply carries no link id,
// so the module stays on the pipe and every record passes the tap. The trace
// then answers a second run of the module, which must send what it sent the
// first time, request for request and field for field.
#include "session_replay.h"
#include "simulator.h"
#include "tap.h"

#include "module_path.h"

#include "run_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using taptest::ReadFileText;
using taptest::TempFolder;
using taptest::Unique;

using namespace std::chrono_literals;

constexpr auto kWait = 20s;
constexpr size_t kEvents = 3;

std::wstring TempFile(const wchar_t* what) { return TempFolder() + Unique(what) + L".jsonl"; }

// The module loaded into the host, "BatteryCharger" on.
void StartHost(host::Simulator& simulator) {
    std::string error;
    ASSERT_TRUE(simulator.Start(&error)) << error;
    ASSERT_TRUE(simulator.LoadModule(test_support::ModuleBesideThisProgram(), &error)) << error;
    simulator.panel().CreateNamedVariable("BatteryCharger", 1.0);
}

// The module started, its charger gauge updated once: the switch's state is
// what charging acts on, and the gauge takes it from the variable then.
void StartCharging(host::Simulator& simulator) {
    simulator.StartModule();
    simulator.panel().UpdateGauge("charger");
}

// The module's session through the tap: open, subscription and definition,
// then a voltage for each of three events. Its trace's text.
std::string RecordThroughTheTap() {
    host::SimulatorOptions hostOptions;
    hostOptions.server.pipeName = L"-";  // the host's own server serves nothing: the tap has the standard pipe
    hostOptions.server.tcp = false;
    host::Simulator simulator(hostOptions);
    StartHost(simulator);

    host::LinkServerOptions serverOptions;
    serverOptions.pipeName = L"\\\\.\\pipe\\" + Unique(L"tap-module-server");
    serverOptions.tcp = false;
    serverOptions.tickInterval = 0ms;
    serverOptions.battery = &simulator.battery();  // as the host's own would: the panel shows what is written
    host::LinkServer server(serverOptions);
    EXPECT_TRUE(server.Start()) << server.LastError();
    host::ConnectionScript noLink;
    noLink.trigger = host::ScriptTrigger::AfterRequest;
    noLink.count = 1000;  // never: the script only shapes the reply
    noLink.openReplyLinkId = 0;
    server.ScriptNextConnection(noLink);

    const std::wstring tracePath = TempFile(L"tap-module");
    std::FILE* trace = ::_wfopen(tracePath.c_str(), L"wb");
    tap::TapOptions tapOptions;
    tapOptions.listen.pipe = L"HostSim v4\\SimLink";
    tapOptions.listen.tcp = false;
    tapOptions.server.kind = tap::ServerTarget::Kind::Pipe;
    tapOptions.server.port = serverOptions.pipeName.substr(9);
    tapOptions.trace = trace;
    std::string text;
    {
        tap::Tap tap(tapOptions);
        std::string error;
        EXPECT_TRUE(tap.Start(&error)) << error;
        StartCharging(simulator);
        EXPECT_TRUE(simulator.PumpUntil(
            [&] {
                const host::Recording r = server.Snapshot();
                return !r.connections.empty() && !r.connections[0].definitions.empty();
            },
            kWait));
        for (size_t k = 1; k <= kEvents; ++k) {
            server.Tick();
            EXPECT_TRUE(
                simulator.PumpUntil([&] { return server.Snapshot().connections[0].objectData.size() == k; }, kWait))
                << k;
        }
        simulator.StopModule();
        EXPECT_TRUE(tap.WaitFor([](const tap::TapAccount& a) { return a.open == 0; }, kWait));
        tap.Stop();
    }
    std::fclose(trace);
    text = ReadFileText(tracePath);
    ::DeleteFileW(tracePath.c_str());
    return text;
}

TEST(ModuleReplay, TheModuleSendsWhatItSentWhenItWasRecorded) {
    const std::string trace = RecordThroughTheTap();
    ASSERT_FALSE(::testing::Test::HasFailure()) << trace;
    std::vector<host::replay::RecordedConnection> recording;
    std::string error;
    ASSERT_TRUE(host::replay::LoadTrace(trace, &recording, &error)) << error;
    ASSERT_EQ(recording.size(), 1u);

    host::replay::SessionReplay replay(std::move(recording), {false, stdout});
    host::SimulatorOptions hostOptions;
    hostOptions.server.tcp = false;
    hostOptions.server.answer = replay.Answer();
    host::Simulator simulator(hostOptions);
    ASSERT_NO_FATAL_FAILURE(StartHost(simulator));
    replay.Attach(simulator.server());
    StartCharging(simulator);
    EXPECT_TRUE(simulator.PumpUntil([&] { return replay.AllCame(); }, kWait)) << trace;
    simulator.StopModule();
    const host::replay::ReplayOutcome outcome = replay.Finish();
    EXPECT_EQ(outcome.asRecorded, 3 + kEvents);  // open, subscription, definition, a voltage per event
    EXPECT_EQ(outcome.unexpected, 0u);
    EXPECT_EQ(outcome.missing, 0u);
    // The voltages climbed as they did: the host's battery took each one.
    EXPECT_NEAR(simulator.battery().Voltage(), 12.0 + 0.05 * kEvents, 1e-4);
}

}  // namespace
