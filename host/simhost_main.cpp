// simhost: the stand-in host simulator as a command-line program. Each
// subcommand is a CLI11 subcommand: a struct of its options, an Add...
// routine that declares them (their help is generated from there), and a
// Run... routine that takes the struct. A new command, or a new option of
// one, is declared in its Add... routine and read from its struct.
#include "charging_demo.h"
#include "doctor_command.h"
#include "link_server.h"
#include "live_session.h"
#include "panel_renderer.h"
#include "scenario.h"
#include "scenario_runner.h"
#include "session_replay.h"
#include "simulator.h"
#include "stop_condition.h"
#include "traffic_trace.h"
#include "usage_exit.h"
#include "widen.h"

#include <CLI/CLI.hpp>

#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The module built beside this program, for commands given no --module.
std::wstring ModuleBesideSimhost() {
    wchar_t self[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + GAUGE_MODULE_FILE_NAME;
}

// A range check whose bounds the option's own help states, in its words.
CLI::Validator Within(int lowest, int highest) { return CLI::Range(lowest, highest).description(""); }

// A whole-number option from LOWEST to HIGHEST, its default shown in the help.
void AddWithin(CLI::App& command, const char* name, int& value, const char* help, const char* typeName, int lowest,
               int highest) {
    command.add_option(name, value, help)->type_name(typeName)->check(Within(lowest, highest))->capture_default_str();
}

// --module DLL, the same for every command that loads the module.
void AddModuleOption(CLI::App& command, std::string& module) {
    command.add_option("--module", module, "the gauge module DLL (default: the one beside simhost.exe)")
        ->type_name("DLL");
}

std::wstring ModulePath(const std::string& module) {
    return module.empty() ? ModuleBesideSimhost() : Widen(module);
}

// ---- render ---------------------------------------------------------------

struct RenderOptions {
    std::string module;
    double voltage = 12;
    std::string charger;  // "on", "off", or empty: not set
    bool click = false;
    std::string out;
};

void AddRender(CLI::App& command, RenderOptions& o) {
    AddModuleOption(command, o.module);
    command.add_option("--voltage", o.voltage, "battery voltage in volts")->type_name("VOLTS")->capture_default_str();
    command.add_option("--charger", o.charger, "\"BatteryCharger\" before the module starts (default: not set)")
        ->type_name("on|off")
        ->check(CLI::IsMember({"on", "off"}));
    command.add_flag("--click", o.click, "click the charger switch once before drawing");
    command.add_option("--out", o.out, "PNG file to write")->type_name("FILE.png")->required();
}

int RunRender(const RenderOptions& o) {
    std::string error;
    // The panel system alone: the module's open finds no simulator to link to.
    host::SimulatorOptions panelOnly;
    panelOnly.startVolts = o.voltage;
    panelOnly.link = false;
    host::Simulator simulator(panelOnly);
    host::PanelHost& panel = simulator.panel();
    if (!simulator.LoadModule(ModulePath(o.module), &error)) {
        std::fprintf(stderr, "simhost render: %s\n", error.c_str());
        return 1;
    }
    // Set as another gauge would have it before this module starts.
    if (!o.charger.empty()) panel.CreateNamedVariable("BatteryCharger", o.charger == "on" ? 1.0 : 0.0);
    simulator.StartModule();
    if (o.click) {
        const std::optional<host::GaugeClick> click = simulator.ClickActiveArea("charger");
        if (!click || !click->handled)
            std::fprintf(stderr, "simhost render: the charger has no active area at its centre\n");
    }
    const std::vector<host::GaugeUpdate> updates = simulator.UpdateAll();
    auto picture = host::RenderPanel(panel, updates, &error);
    simulator.StopModule();
    if (!picture) {
        std::fprintf(stderr, "simhost render: %s\n", error.c_str());
        return 1;
    }
    if (!host::WritePng(picture->image, o.out, &error)) {
        std::fprintf(stderr, "simhost render: %s\n", error.c_str());
        return 1;
    }
    for (const host::GaugeUpdate& g : updates)
        for (const host::ElementUpdate& e : g.elements)
            if (e.kind == 2 && e.called) std::printf("%s: \"%s\"\n", g.name.c_str(), e.text.c_str());
    std::printf("wrote %s (%d x %d)\n", o.out.c_str(), picture->image.width, picture->image.height);
    return 0;
}

// ---- demo -----------------------------------------------------------------

struct DemoCommand {
    std::string module;
    host::DemoOptions demo;  // its defaults stand for options not given
    int clockMs = static_cast<int>(host::DemoOptions{}.clock.count());
};

void AddDemo(CLI::App& command, DemoCommand& o) {
    AddModuleOption(command, o.module);
    command.add_option("--start-volts", o.demo.startVolts, "battery voltage at the start")
        ->type_name("VOLTS")
        ->capture_default_str();
    AddWithin(command, "--events", o.demo.events, "number of \"1sec\" events, 1 to 100000", "N", 1, 100000);
    AddWithin(command, "--clock-ms", o.clockMs,
              "milliseconds between two \"1sec\" events, 1 to 60000 (1000 is real time)", "MS", 1, 60000);
    command.add_option("--off-after", o.demo.offAfter, "switch the charger off after this event (default: 8 events before the end)")
        ->type_name("N");
    command.add_option("--load", o.demo.load, "volts the battery loses per event, a drain the charger works against")
        ->type_name("VOLTS")
        ->capture_default_str();
    command.add_option("--out", o.demo.outDir, "folder for panel.png and voltage.png")
        ->type_name("DIR")
        ->capture_default_str();
}

int RunDemo(DemoCommand o) {
    o.demo.modulePath = ModulePath(o.module);
    o.demo.clock = std::chrono::milliseconds(o.clockMs);
    return host::RunChargingDemo(o.demo, stdout);
}

// ---- serve ----------------------------------------------------------------

bool ReadWholeFile(const std::string& path, std::string* text);

struct ServeOptions {
    std::string pipe;
    bool noTcp = false;
    bool publishPorts = false;
    int tickMs = 1000;
    int instances = 4;
    int durationS = 0;
    std::string stopFile;
    std::string trace;  // empty: none; "-": standard output
    std::string replay;  // empty: the host answers as itself
    std::string timing = "immediate";
};

void AddServe(CLI::App& command, ServeOptions& o) {
    command.add_option("--pipe", o.pipe, "pipe name to serve (default: the simulator's standard pipe; - for none)")
        ->type_name("NAME|-");
    command.add_flag("--no-tcp", o.noTcp, "do not listen on TCP");
    command.add_flag("--publish-ports", o.publishPorts, "write the TCP ports to the registry values the client reads");
    AddWithin(command, "--tick-ms", o.tickMs,
              "milliseconds between two \"1sec\" events, 0 to 60000 (0: none)", "MS", 0, 60000);
    AddWithin(command, "--instances", o.instances, "most pipe instances at a time, 1 to 254", "N", 1, 254);
    command.add_option("--duration-s", o.durationS, "stop after this many seconds (standard input is then not read)")
        ->type_name("S")
        ->check(Within(1, 86400 * 365));
    command.add_option("--stop-file", o.stopFile, "stop once this file exists (standard input is then not read)")
        ->type_name("PATH");
    command.add_option("--trace", o.trace,
                       "write one JSON line per link record, both directions, to FILE (replaced) or - for "
                       "standard output")
        ->type_name("FILE|-");
    auto* replay = command
                       .add_option("--replay", o.replay,
                                   "answer from a recorded trace (of --trace or simlink-tap) instead of as the host: "
                                   "a request that differs from the recorded one is told, and the exit code is 1")
                       ->type_name("TRACE");
    command.add_option("--timing", o.timing, "with --replay: replies at once, or with the recorded gaps")
        ->type_name("immediate|recorded")
        ->check(CLI::IsMember({"immediate", "recorded"}))
        ->needs(replay)
        ->capture_default_str();
    command.footer("Without --duration-s or --stop-file it runs until standard input ends or reads \"stop\".");
}

// The link server alone until it is told to stop: a peer for a module under
// test in another process, or for a module author's own client. "ready" on
// a line of its own says it listens; at the end one line counts what it saw
// (connections, requests, and of the requests the subscriptions, definitions
// and object data; the clock's ticks; the length prefixes it refused, each
// of which ended its connection) and gives the battery voltage that object
// data left.
int RunServe(const ServeOptions& o) {
    // The trace file is made before anything is served, and outlives the server.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> traceFile(nullptr, std::fclose);
    std::optional<host::TrafficTrace> trace;
    if (!o.trace.empty()) {
        if (o.trace != "-") {
            traceFile.reset(::_wfopen(Widen(o.trace).c_str(), L"wb"));
            if (!traceFile) {
                std::fprintf(stderr, "simhost serve: cannot write the trace to %s: %s\n", o.trace.c_str(),
                             std::strerror(errno));
                return 2;
            }
        }
        trace.emplace(traceFile ? traceFile.get() : stdout);
    }
    // The replay, read whole before anything is served; no clock of the
    // host's runs beside it, the recording's events stand for it.
    std::optional<host::replay::SessionReplay> replay;
    if (!o.replay.empty()) {
        std::string text, error;
        std::vector<host::replay::RecordedConnection> recording;
        if (!ReadWholeFile(o.replay, &text)) {
            std::fprintf(stderr, "simhost serve: cannot read the trace %s\n", o.replay.c_str());
            return 2;
        }
        if (!host::replay::LoadTrace(text, &recording, &error)) {
            std::fprintf(stderr, "simhost serve: %s: %s\n", o.replay.c_str(), error.c_str());
            return 2;
        }
        replay.emplace(std::move(recording), host::replay::ReplayOptions{o.timing == "recorded", stdout});
    }
    host::LinkServerOptions options;
    if (trace) options.traffic = trace->Tap();
    if (replay) options.answer = replay->Answer();
    options.pipeName = Widen(o.pipe);
    options.tcp = !o.noTcp;
    options.publishPorts = o.publishPorts;
    options.tickInterval = std::chrono::milliseconds(replay ? 0 : o.tickMs);
    options.pipeInstances = static_cast<uint32_t>(o.instances);
    host::LinkServer server(options);
    if (!server.Start()) {
        std::fprintf(stderr, "simhost serve: %s\n", server.LastError().c_str());
        return 1;
    }
    if (replay) replay->Attach(server);
    std::printf("simhost serve: pipe %ls, TCP ::1 port %u, 127.0.0.1 port %u\nready\n",
                server.PipeName().empty() ? L"(none)" : server.PipeName().c_str(),
                static_cast<unsigned>(server.PortIPv6()), static_cast<unsigned>(server.PortIPv4()));
    std::fflush(stdout);

    StopCondition(o.durationS, o.stopFile).Wait();
    // The replay stops sending before the server goes.
    const host::replay::ReplayOutcome replayed = replay ? replay->Finish() : host::replay::ReplayOutcome{};
    const host::Recording seen = server.Snapshot();
    server.Stop();
    size_t subscriptions = 0, definitions = 0, objectData = 0, refused = 0;
    for (const host::ConnectionInfo& c : seen.connections) {
        subscriptions += c.subscriptions.size();
        definitions += c.definitions.size();
        objectData += c.objectData.size();
        refused += c.badFrames;
    }
    std::printf(
        "connections %zu, requests %zu, subscriptions %zu, definitions %zu, object data %zu, "
        "ticks %llu, refused frames %zu, battery %.2f V\n",
        seen.connections.size(), seen.requests.size(), subscriptions, definitions, objectData,
        static_cast<unsigned long long>(seen.ticks), refused, server.battery().Voltage());
    if (replay) {
        std::printf("replay: %zu requests as recorded, %zu not, %zu recorded requests never came\n",
                    replayed.asRecorded, replayed.unexpected, replayed.missing);
        if (replayed.failed()) return 1;
    }
    return 0;
}

// ---- live -----------------------------------------------------------------

struct LiveCommand {
    std::string module;
    int port = 0;
    double startVolts = 12;
    int rate = 1;
    bool run = false;
    bool open = false;
    int durationS = 0;
    std::string stopFile;
};

void AddLive(CLI::App& command, LiveCommand& o) {
    AddModuleOption(command, o.module);
    AddWithin(command, "--port", o.port, "port on 127.0.0.1 for the page, 0 to 65535 (0: one the system chooses)",
              "PORT", 0, 65535);
    command.add_option("--start-volts", o.startVolts, "battery voltage at the start")
        ->type_name("VOLTS")
        ->capture_default_str();
    AddWithin(command, "--rate", o.rate, "\"1sec\" events a second while the clock runs, 1 to 1000", "N", 1, 1000);
    command.add_flag("--run", o.run, "start with the clock running (default: paused)");
    command.add_flag("--open", o.open, "open the page in the user's browser");
    command.add_option("--duration-s", o.durationS, "stop after this many seconds")
        ->type_name("S")
        ->check(Within(1, 86400 * 365));
    command.add_option("--stop-file", o.stopFile, "stop once this file exists")->type_name("PATH");
    command.footer("The page's address is the first line of output. It runs until Ctrl+C, --duration-s or "
                   "--stop-file; a rebuilt module file is loaded in place.");
}

std::atomic<bool> interrupted{false};

BOOL WINAPI OnConsoleControl(DWORD) {
    interrupted = true;
    return TRUE;
}

// The panel live in a browser (host/live/live_session.h).
int RunLiveCommand(const LiveCommand& o) {
    ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    host::live::LiveOptions options;
    options.modulePath = ModulePath(o.module);
    options.port = static_cast<uint16_t>(o.port);
    options.startVolts = o.startVolts;
    options.clockRate = o.rate;
    options.clockRunning = o.run;
    StopCondition stop(o.durationS, o.stopFile);
    options.stopRequested = [&] { return interrupted || stop.Due(); };
    if (o.open)
        options.listening = [](const std::string& url) {
            ::ShellExecuteW(nullptr, L"open", Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        };
    return host::live::RunLive(options, stdout, stderr);
}

// ---- scenario -------------------------------------------------------------

struct ScenarioOptions {
    std::string file;
    std::string module;
    std::string out;
    int columns = 4;
};

void AddScenario(CLI::App& command, ScenarioOptions& o) {
    command.add_option("file", o.file, "the scenario file (format: host/workbench/scenario.h)")
        ->type_name("FILE")
        ->required();
    AddModuleOption(command, o.module);
    command.add_option("--out", o.out, "folder for NN.png (one per render step) and sheet.png (default out/<scenario name>)")
        ->type_name("DIR");
    AddWithin(command, "--columns", o.columns, "pictures side by side on the contact sheet, 1 to 16", "N", 1, 16);
}

bool ReadWholeFile(const std::string& path, std::string* text) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) text->append(block, n);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    return !failed;
}

// The panel workbench: runs a scenario file against a module.
int RunScenarioCommand(const ScenarioOptions& o) {
    std::string text;
    if (!ReadWholeFile(o.file, &text)) {
        std::fprintf(stderr, "simhost scenario: cannot read %s\n", o.file.c_str());
        return 2;
    }
    host::workbench::ScenarioError mistake;
    auto scenario = host::workbench::ParseScenario(text, &mistake);
    if (!scenario) {
        std::fprintf(stderr, "%s\n", host::workbench::FormatScenarioError(o.file, mistake).c_str());
        return 2;
    }

    host::workbench::RunOptions run;
    run.modulePath = ModulePath(o.module);
    run.scenarioName = o.file;
    run.outDir = o.out.empty() ? "out/" + std::filesystem::path(o.file).stem().string() : o.out;
    run.columns = o.columns;
    return host::workbench::RunScenario(*scenario, run, stdout, stderr).exitCode;
}

}  // namespace

// One subcommand: its options live as long as the program, are declared by
// `add` and, when the command line named it, are handed to `run`.
struct Subcommand {
    CLI::App* command;
    std::function<int()> run;
};

template <class Options, class Add, class Run>
Subcommand AddSubcommand(CLI::App& app, const char* name, const char* description, Add add, Run run) {
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(name, description);
    add(*command, *options);
    return {command, [options, run] { return run(*options); }};
}

int main(int argc, char** argv) {
    CLI::App app{"simhost: the stand-in HostSim v4 simulator", "simhost"};
    // Options are "--name" only: a path such as /tmp/x (under Wine) is an
    // argument, not a Windows-style option. Set before the subcommands, which
    // take it from here.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);

    // In the order --help lists them.
    const Subcommand subcommands[] = {
        AddSubcommand<RenderOptions>(app, "render",
                                     "load the module, update its gauges and draw them into a PNG file",
                                     AddRender, RunRender),
        AddSubcommand<DemoCommand>(
            app, "demo", "run the module in the host: charge the battery to 24 V, then draw the panel and a plot",
            AddDemo, RunDemo),
        AddSubcommand<ServeOptions>(app, "serve", "run the SimLink server alone until told to stop", AddServe,
                                    RunServe),
        AddSubcommand<LiveCommand>(
            app, "live",
            "the panel live in a browser: click it, set it, watch the link; a rebuilt module reloads in place",
            AddLive, RunLiveCommand),
        AddSubcommand<ScenarioOptions>(
            app, "scenario", "the panel workbench: run a scenario file against a module, drawing each render step",
            AddScenario, RunScenarioCommand),
        AddSubcommand<doctor::DoctorOptions>(
            app, "doctor", "the connection doctor (as simlink-doctor.exe): why does the client connect, or not?",
            doctor::AddDoctorOptions, doctor::RunDoctor),
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return UsageExit(app, error);
    }
    for (const Subcommand& subcommand : subcommands)
        if (*subcommand.command) return subcommand.run();
    return 2;  // not reached: exactly one subcommand is required
}
