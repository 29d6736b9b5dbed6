// simhost: the stand-in host simulator as a command-line program. Each
// subcommand is one entry of the table in main(); options are parsed by
// ParseOptions from a per-command list, so a new command only declares its
// options and writes its run routine.
#include "charging_demo.h"
#include "doctor.h"
#include "link_server.h"
#include "panel_renderer.h"
#include "scenario.h"
#include "scenario_runner.h"
#include "simulator.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---- option parsing -------------------------------------------------------

struct OptionSpec {
    const char* name;  // without the leading "--"
    bool takesValue;
    const char* help;
};

struct Options {
    std::map<std::string, std::string> values;  // flags map to ""
    bool Has(const std::string& name) const { return values.count(name) != 0; }
    std::string Get(const std::string& name, const std::string& fallback = {}) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

// "--name value", "--name=value" and "--flag"; "--help" is always known.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& known,
                                    std::string* error) {
    Options out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.rfind("--", 0) != 0) {
            *error = "unexpected argument '" + arg + "'";
            return std::nullopt;
        }
        std::string name = arg.substr(2), value;
        bool inlineValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        if (name == "help") {
            out.values["help"] = "";
            continue;
        }
        const OptionSpec* option = nullptr;
        for (const OptionSpec& s : known)
            if (name == s.name) option = &s;
        if (!option) {
            *error = "unknown option --" + name;
            return std::nullopt;
        }
        if (option->takesValue && !inlineValue) {
            if (i + 1 >= args.size()) {
                *error = "option --" + name + " needs a value";
                return std::nullopt;
            }
            value = args[++i];
        } else if (!option->takesValue && inlineValue) {
            *error = "option --" + name + " takes no value";
            return std::nullopt;
        }
        out.values[name] = value;
    }
    return out;
}

void PrintUsage(const char* command, const char* synopsis, const std::vector<OptionSpec>& known) {
    std::printf("usage: simhost %s %s\n\noptions:\n", command, synopsis);
    for (const OptionSpec& s : known)
        std::printf("  --%-16s %s\n", (std::string(s.name) + (s.takesValue ? " V" : "")).c_str(), s.help);
    std::printf("  --%-16s %s\n", "help", "show this text");
}

// A command's options from its arguments, or nothing when the command is not
// to run: bad options (reported, exit code 2) or --help (its usage printed,
// then `epilogue` when given, exit code 0).
std::optional<Options> ParseCommandLine(const char* command, const char* synopsis,
                                        const std::vector<OptionSpec>& known,
                                        const std::vector<std::string>& args, int* exitCode,
                                        const char* epilogue = nullptr) {
    std::string error;
    auto opts = ParseOptions(args, known, &error);
    if (!opts) {
        std::fprintf(stderr, "simhost %s: %s (see --help)\n", command, error.c_str());
        *exitCode = 2;
        return std::nullopt;
    }
    if (opts->Has("help")) {
        PrintUsage(command, synopsis, known);
        if (epilogue) std::printf("\n%s\n", epilogue);
        *exitCode = 0;
        return std::nullopt;
    }
    return opts;
}

std::optional<double> ParseNumber(const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

std::wstring Widen(const std::string& s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// ---- render ---------------------------------------------------------------

const std::vector<OptionSpec> kRenderOptions = {
    {"module", true, "path of the gauge module DLL (required)"},
    {"voltage", true, "battery voltage in volts (default 12)"},
    {"charger", true, "on or off: \"BatteryCharger\" before the module starts (default: not set)"},
    {"click", false, "click the charger switch once before drawing"},
    {"out", true, "PNG file to write (required)"},
};

int RunRender(const std::vector<std::string>& args) {
    int exitCode = 0;
    auto opts = ParseCommandLine("render",
                                 "--module PATH [--voltage V] [--charger on|off] [--click] --out FILE.png",
                                 kRenderOptions, args, &exitCode);
    if (!opts) return exitCode;
    std::string error;
    if (!opts->Has("module") || !opts->Has("out")) {
        std::fprintf(stderr, "simhost render: --module and --out are required\n");
        return 2;
    }
    auto volts = ParseNumber(opts->Get("voltage", "12"));
    if (!volts) {
        std::fprintf(stderr, "simhost render: --voltage needs a number\n");
        return 2;
    }
    std::optional<double> charger;
    if (opts->Has("charger")) {
        std::string c = opts->Get("charger");
        if (c != "on" && c != "off") {
            std::fprintf(stderr, "simhost render: --charger is on or off\n");
            return 2;
        }
        charger = c == "on" ? 1.0 : 0.0;
    }

    // The panel system alone: the module's open finds no simulator to link to.
    host::SimulatorOptions panelOnly;
    panelOnly.startVolts = *volts;
    panelOnly.link = false;
    host::Simulator simulator(panelOnly);
    host::PanelHost& panel = simulator.panel();
    if (!simulator.LoadModule(Widen(opts->Get("module")), &error)) {
        std::fprintf(stderr, "simhost render: %s\n", error.c_str());
        return 1;
    }
    // Set as another gauge would have it before this module starts.
    if (charger) panel.CreateNamedVariable("BatteryCharger", *charger);
    simulator.StartModule();
    if (opts->Has("click")) {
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
    if (!host::WritePng(picture->image, opts->Get("out"), &error)) {
        std::fprintf(stderr, "simhost render: %s\n", error.c_str());
        return 1;
    }
    for (const host::GaugeUpdate& g : updates)
        for (const host::ElementUpdate& e : g.elements)
            if (e.kind == 2 && e.called) std::printf("%s: \"%s\"\n", g.name.c_str(), e.text.c_str());
    std::printf("wrote %s (%d x %d)\n", opts->Get("out").c_str(), picture->image.width, picture->image.height);
    return 0;
}

// ---- demo -----------------------------------------------------------------

const std::vector<OptionSpec> kDemoOptions = {
    {"module", true, "path of the gauge module DLL (required)"},
    {"start-volts", true, "battery voltage at the start (default 22)"},
    {"events", true, "number of \"1sec\" events (default 72)"},
    {"clock-ms", true, "milliseconds between two \"1sec\" events (default 100; 1000 is real time)"},
    {"off-after", true, "switch the charger off after this event (default: 8 events before the end)"},
    {"load", true, "volts the battery loses per event, a drain the charger works against (default 0.01)"},
    {"out", true, "folder for panel.png and voltage.png (default out)"},
};

int RunDemo(const std::vector<std::string>& args) {
    int exitCode = 0;
    auto opts = ParseCommandLine("demo",
                                 "--module PATH [--start-volts V] [--events N] [--clock-ms MS] "
                                 "[--off-after N] [--load V] [--out DIR]",
                                 kDemoOptions, args, &exitCode);
    if (!opts) return exitCode;
    if (!opts->Has("module")) {
        std::fprintf(stderr, "simhost demo: --module is required\n");
        return 2;
    }
    host::DemoOptions demo;  // its defaults stand for options not given
    demo.modulePath = Widen(opts->Get("module"));
    demo.outDir = opts->Get("out", demo.outDir);
    auto number = [&](const char* name, double fallback) {
        return opts->Has(name) ? ParseNumber(opts->Get(name)) : std::optional<double>(fallback);
    };
    auto start = number("start-volts", demo.startVolts);
    auto events = number("events", demo.events);
    auto clock = number("clock-ms", static_cast<double>(demo.clock.count()));
    auto offAfter = number("off-after", demo.offAfter);
    auto load = number("load", demo.load);
    if (!start || !events || *events < 1 || *events > 100000 || !clock || *clock < 1 || *clock > 60000 ||
        !offAfter || !load) {
        std::fprintf(stderr, "simhost demo: --start-volts and --load take a number, --events 1 to 100000, "
                             "--clock-ms 1 to 60000, --off-after an event number\n");
        return 2;
    }
    demo.startVolts = *start;
    demo.events = static_cast<int>(*events);
    demo.clock = std::chrono::milliseconds(static_cast<long long>(*clock));
    demo.offAfter = static_cast<int>(*offAfter);
    demo.load = *load;
    return host::RunChargingDemo(demo, stdout);
}

// ---- serve ----------------------------------------------------------------

const std::vector<OptionSpec> kServeOptions = {
    {"pipe", true, "pipe name to serve (default: the simulator's standard pipe; - for none)"},
    {"no-tcp", false, "do not listen on TCP"},
    {"publish-ports", false, "write the TCP ports to the registry values the client reads"},
    {"tick-ms", true, "milliseconds between two \"1sec\" events (default 1000; 0 for none)"},
    {"instances", true, "most pipe instances at a time, 1 to 254 (default 4)"},
};

// The link server alone, until standard input ends or reads "stop": a peer
// for a module under test in another process, or for a module author's own
// client. "ready" on a line of its own says it listens; at the end one line
// counts what it saw (connections, requests, and of the requests the
// subscriptions, definitions and object data) and gives the battery voltage
// that object data left.
int RunServe(const std::vector<std::string>& args) {
    int exitCode = 0;
    auto opts = ParseCommandLine("serve",
                                 "[--pipe NAME|-] [--no-tcp] [--publish-ports] [--tick-ms MS] [--instances N]",
                                 kServeOptions, args, &exitCode);
    if (!opts) return exitCode;
    auto tick = ParseNumber(opts->Get("tick-ms", "1000"));
    auto instances = ParseNumber(opts->Get("instances", "4"));
    if (!tick || *tick < 0 || *tick > 60000 || !instances || *instances < 1 || *instances > 254) {
        std::fprintf(stderr, "simhost serve: --tick-ms takes 0 to 60000, --instances 1 to 254\n");
        return 2;
    }
    host::LinkServerOptions options;
    options.pipeName = Widen(opts->Get("pipe"));
    options.tcp = !opts->Has("no-tcp");
    options.publishPorts = opts->Has("publish-ports");
    options.tickInterval = std::chrono::milliseconds(static_cast<long long>(*tick));
    options.pipeInstances = static_cast<uint32_t>(*instances);
    host::LinkServer server(options);
    if (!server.Start()) {
        std::fprintf(stderr, "simhost serve: %s\n", server.LastError().c_str());
        return 1;
    }
    std::printf("simhost serve: pipe %ls, TCP ::1 port %u, 127.0.0.1 port %u\nready\n",
                server.PipeName().empty() ? L"(none)" : server.PipeName().c_str(),
                static_cast<unsigned>(server.PortIPv6()), static_cast<unsigned>(server.PortIPv4()));
    std::fflush(stdout);

    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr && std::string(line).rfind("stop", 0) != 0) {
    }
    const host::Recording seen = server.Snapshot();
    server.Stop();
    size_t subscriptions = 0, definitions = 0, objectData = 0;
    for (const host::ConnectionInfo& c : seen.connections) {
        subscriptions += c.subscriptions.size();
        definitions += c.definitions.size();
        objectData += c.objectData.size();
    }
    std::printf("connections %zu, requests %zu, subscriptions %zu, definitions %zu, object data %zu, "
                "ticks %llu, battery %.2f V\n",
                seen.connections.size(), seen.requests.size(), subscriptions, definitions, objectData,
                static_cast<unsigned long long>(seen.ticks), server.battery().Voltage());
    return 0;
}

// ---- scenario -------------------------------------------------------------

const std::vector<OptionSpec> kScenarioOptions = {
    {"module", true, "path of the gauge module DLL (required)"},
    {"out", true, "folder for NN.png (one per render step) and sheet.png (default out/<scenario name>)"},
    {"columns", true, "pictures side by side on the contact sheet, 1 to 16 (default 4)"},
};

bool ReadWholeFile(const std::string& path, std::string* text) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) text->append(block, n);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    return !failed;
}

// The panel workbench: runs a scenario file against a module (the format is
// described in host/workbench/scenario.h and the README).
int RunScenarioCommand(const std::vector<std::string>& args) {
    const char* synopsis = "FILE --module PATH [--out DIR] [--columns N]";
    std::vector<std::string> rest = args;
    std::string file;
    if (!rest.empty() && rest.front().rfind("--", 0) != 0) {
        file = rest.front();
        rest.erase(rest.begin());
    }
    int exitCode = 0;
    auto opts = ParseCommandLine("scenario", synopsis, kScenarioOptions, rest, &exitCode);
    if (!opts) return exitCode;
    if (file.empty() || !opts->Has("module")) {
        std::fprintf(stderr, "simhost scenario: a scenario FILE and --module are required (usage: simhost scenario %s)\n",
                     synopsis);
        return 2;
    }
    auto columns = ParseNumber(opts->Get("columns", "4"));
    if (!columns || *columns < 1 || *columns > 16 || *columns != std::floor(*columns)) {
        std::fprintf(stderr, "simhost scenario: --columns takes a whole number from 1 to 16\n");
        return 2;
    }

    std::string text;
    if (!ReadWholeFile(file, &text)) {
        std::fprintf(stderr, "simhost scenario: cannot read %s\n", file.c_str());
        return 2;
    }
    host::workbench::ScenarioError mistake;
    auto scenario = host::workbench::ParseScenario(text, &mistake);
    if (!scenario) {
        std::fprintf(stderr, "%s\n", host::workbench::FormatScenarioError(file, mistake).c_str());
        return 2;
    }

    host::workbench::RunOptions run;
    run.modulePath = Widen(opts->Get("module"));
    run.scenarioName = file;
    run.outDir = opts->Get("out", "out/" + std::filesystem::path(file).stem().string());
    run.columns = static_cast<int>(*columns);
    return host::workbench::RunScenario(*scenario, run, stdout, stderr).exitCode;
}

// ---- doctor ---------------------------------------------------------------

const std::vector<OptionSpec> kDoctorOptions = {
    {"index", true, "configuration index: 0 to 4294967295, or none (default none, as the module opens)"},
    {"json", false, "print one JSON object instead of text"},
};

// The client's own open for one configuration index, explained; exit code 0
// when a connection was made (it is closed again at once), 1 when not.
int RunDoctor(const std::vector<std::string>& args) {
    int exitCode = 0;
    auto opts = ParseCommandLine("doctor", "[--index N|none] [--json]", kDoctorOptions, args, &exitCode,
                                 "exit code: 0 connected, 1 not connected, 2 bad usage");
    if (!opts) return exitCode;
    const std::optional<uint32_t> index = host::doctor::ParseIndex(opts->Get("index", "none"));
    if (!index) {
        std::fprintf(stderr, "simhost doctor: --index takes a number from 0 to 4294967295 (decimal or 0x "
                             "hexadecimal), or none; not '%s'\n",
                     opts->Get("index").c_str());
        return 2;
    }
    const host::doctor::Report report = host::doctor::Diagnose(*index);
    const std::string text =
        opts->Has("json") ? host::doctor::FormatJson(report) + "\n" : host::doctor::FormatText(report);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return report.connected() ? 0 : 1;
}

// ---- command table --------------------------------------------------------

struct Command {
    const char* name;
    const char* summary;
    int (*run)(const std::vector<std::string>& args);
};

const Command kCommands[] = {
    {"render", "load the module, update its gauges and draw them into a PNG file", RunRender},
    {"demo", "run the module in the host: charge the battery to 24 V, then draw the panel and a plot",
     RunDemo},
    {"serve", "run the SimLink server alone until standard input ends", RunServe},
    {"scenario", "the panel workbench: run a scenario file against a module, drawing each render step",
     RunScenarioCommand},
    {"doctor", "run the client's open for a configuration index and say why it connects or not",
     RunDoctor},
};

void PrintCommands() {
    std::printf("usage: simhost COMMAND [OPTIONS]   (simhost COMMAND --help for its options)\n\ncommands:\n");
    for (const Command& c : kCommands) std::printf("  %-8s %s\n", c.name, c.summary);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "help") {
        PrintCommands();
        return argc < 2 ? 2 : 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const Command& c : kCommands)
        if (argv[1] == std::string(c.name)) return c.run(args);
    std::fprintf(stderr, "simhost: unknown command '%s'\n", argv[1]);
    PrintCommands();
    return 2;
}
