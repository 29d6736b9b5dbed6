// The demo's scenario. This thread plays the host simulator's main loop: it
// drives the clock, pumps the in-process side (which delivers messages and
// calls the module's dispatch routine) and calls the module's gauges, so the
// module is only ever entered from here, one call at a time.
#include "charging_demo.h"

#include "panel_renderer.h"
#include "simulator.h"
#include "voltage_plot.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace host {
namespace {

// Plays one scripted charging session from a single thread and leaves behind a log, a panel
// picture and a voltage plot. After setup it clicks the charger on, then each loop pass ticks the
// server, pumps until the module has answered, and reads the battery; a second click switches the
// charger off on the way. The samples vector gathers the voltage at each click and event and is
// the plot's input. Answers are detected by comparing snapshots of the server's recording, so the
// count has to be taken before the tick it belongs to.
constexpr double kCeilingVolts = 24.0;
constexpr auto kSetupTimeout = std::chrono::seconds(10);
constexpr auto kStepTimeout = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

// Sums over the connections, so a growing total shows that a write has arrived whichever
// connection carried it.
size_t ObjectDataCount(const Recording& recording) {
    size_t n = 0;
    for (const ConnectionInfo& c : recording.connections) n += c.objectData.size();
    return n;
}

// Both halves must hold before the clock starts: the subscription brings the module its events,
// the definition lets it write the voltage back.
bool SubscribedAndDefined(const ConnectionInfo& c) { return !c.subscriptions.empty() && !c.definitions.empty(); }

// An id of 0 or a variable without a value counts as off, so this can be asked before the module
// has registered the name.
bool ChargerOn(const PanelHost& panel) {
    int32_t id = panel.FindNamedVariable("BatteryCharger");
    auto value = id ? panel.NamedValue(id) : std::nullopt;
    return value && *value != 0.0;
}

std::string Join(const std::string& dir, const char* file) {
    return dir.empty() ? file : dir + "/" + file;
}

// Returns the exit code 1 so that a caller can print the reason and leave in one return statement.
int Fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "simhost demo: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    return 1;
}

}  // namespace

int RunChargingDemo(const DemoOptions& options, std::FILE* out) {
    SimulatorOptions simulatorOptions;
    simulatorOptions.startVolts = options.startVolts;
    simulatorOptions.server.publishPorts = true;  // the server has no clock: this loop ticks it
    Simulator simulator(simulatorOptions);
    Battery& battery = simulator.battery();
    PanelHost& panel = simulator.panel();
    // The option counts a loss as positive while the battery's load is negative to drain, so 0.01
    // becomes -0.01 V a tick.
    battery.SetLoad(-options.load);
    std::string error;
    if (!simulator.Start(&error)) return Fail(error.c_str());
    LinkServer& server = simulator.server();
    if (!simulator.LoadModule(options.modulePath, &error)) return Fail("cannot load the module", error);

    std::fprintf(out, "HostSim v4 stand-in: module loaded, battery at %.2f V, \"1sec\" every %lld ms\n",
                 battery.Voltage(), static_cast<long long>(options.clock.count()));
    simulator.StartModule();
    if (!simulator.WaitUntilLinked(kSetupTimeout, SubscribedAndDefined)) {
        simulator.StopModule();
        if (server.Snapshot().connections.empty()) return Fail("the module did not connect to the link server");
        return Fail("the module did not subscribe to \"1sec\" and define the battery voltage");
    }
    {
        // The snapshot stays in a local because c refers into it.
        const Recording recording = server.Snapshot();
        const ConnectionInfo& c = recording.connections.back();
        std::fprintf(out, "connected over %s, %s; subscribed to \"1sec\", battery voltage defined\n",
                     TransportName(c.transport),
                     c.inProcessAttached ? "then attached in process" : "not attached in process");
    }
    simulator.UpdateAll();

    // With the default 72 events the second click follows event 64. With fewer than 8 events this
    // gives 0, so the charger goes off again just before event 1; a value of options.events or
    // more means no second click.
    const int offAfter = options.offAfter >= 0 ? options.offAfter : std::max(0, options.events - 8);
    std::vector<VoltageSample> samples;
    const auto start = Clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

    auto click = [&](const char* what) {
        simulator.ClickActiveArea("charger");
        panel.UpdateGauge("charger");  // the switch picture reads the new state back
        std::fprintf(out, "t=%6.2f s  click on the charger: %s\n", seconds(), what);
        // A sample at the click itself makes the shaded span in the plot begin or end there and
        // not at the next event.
        samples.push_back({seconds(), battery.Voltage(), ChargerOn(panel)});
    };
    click("on");

    bool reachedCeiling = false;
    for (int event = 1; event <= options.events; ++event) {
        // Due times are counted from the start, so a slow step does not push back the later ones;
        // one that is already past returns without sleeping.
        auto due = start + options.clock * event;
        std::this_thread::sleep_until(due);
        if (event == offAfter + 1) click("off");

        bool on = ChargerOn(panel);
        // Taken before the tick as the baseline. Read after it, the count could already include
        // this event's write, and the wait below would run into its timeout.
        size_t written = ObjectDataCount(server.Snapshot());
        server.Tick();
        // One Pump hands the event to the module and runs its dispatch; with
        // the charger on, the module's write comes back before Pump returns.
        bool stepped = simulator.PumpUntil([&] { return !on || ObjectDataCount(server.Snapshot()) > written; },
                                           kStepTimeout);
        if (!stepped) {
            simulator.StopModule();
            return Fail("the module did not answer a \"1sec\" event");
        }

        double volts = battery.Voltage();
        // Stays true once set, so the load pulling the voltage down after the second click does
        // not undo it.
        reachedCeiling = reachedCeiling || volts == kCeilingVolts;
        samples.push_back({seconds(), volts, on});
        std::fprintf(out, "t=%6.2f s  event %3d  charger %-3s  battery %6.2f V  digital meter %s\n",
                     seconds(), event, on ? "on" : "off", volts,
                     simulator.ShownText("digital meter").value_or("").c_str());
    }

    const std::vector<GaugeUpdate> updates = simulator.UpdateAll();
    auto picture = RenderPanel(panel, updates, &error);
    // The picture's result is checked after both stops, so a drawing failure still shuts down the
    // module and the server.
    simulator.StopModule();
    server.Stop();
    if (!picture) return Fail("cannot draw the panel", error);

    const std::string panelPath = Join(options.outDir, "panel.png");
    const std::string plotPath = Join(options.outDir, "voltage.png");
    if (!WritePng(picture->image, panelPath, &error)) return Fail("cannot write the panel picture", error);
    if (!WritePng(PlotVoltage(samples, kCeilingVolts), plotPath, &error))
        return Fail("cannot write the plot", error);

    std::fprintf(out, "%s; final battery voltage %.2f V\n",
                 reachedCeiling ? "charged to the 24 V ceiling and held there"
                                : "the ceiling was not reached in this run",
                 battery.Voltage());
    std::fprintf(out, "wrote %s and %s\n", panelPath.c_str(), plotPath.c_str());
    return 0;
}

}  // namespace host
