// The scenario runner. Each step clears the panel call log, acts, then
// prints its line, the calls the module made meanwhile, the link records it
// sent and received and what came of it.
//
// Waiting: a "1sec" event is queued for the in-process side by the time
// LinkServer::Tick returns, and the next Pump hands it to the module and runs
// the module's dispatch, in which a module attached in process makes its
// requests at once. So an event counts as taken when the in-process side has
// made as many deliveries as the server queued. (A connection not attached in
// process gets its events over its transport; nothing says when the module
// took them, and the runner does not wait.) After the start routine the
// runner waits (10 s at most) until the module has connected and every open
// connection has subscribed to something: a module that wants "1sec" events
// is then ready for them.
#include "scenario_runner.h"

#include "contact_sheet.h"
#include "link_traffic_report.h"
#include "number_text.h"
#include "panel_call_report.h"

#include "panel_layout.h"
#include "panel_renderer.h"
#include "simulator.h"
#include "traffic_log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string.h>  // _stricmp
#include <system_error>

namespace host::workbench {
namespace {

namespace L = layout;
using Clock = std::chrono::steady_clock;

// The messages in StartModule spell this limit out as "10 s", so a change here needs those texts
// changed too.
constexpr auto kLinkTimeout = std::chrono::seconds(10);
// This is the limit for one event, not for the whole step: RunEvents starts a new wait after each
// Tick. Its failure message spells the limit out as "5 s".
constexpr auto kEventTimeout = std::chrono::seconds(5);
// An absolute difference, whatever the size of the values: 22.5 matches 22.5000005 but not
// 22.50001.
constexpr double kTolerance = 1e-6;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// "a", "a or b", "a, b or c" (or with `last` "and").
std::string ListOfNames(const std::vector<std::string>& names, const char* last = "or") {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before each name but the first. With three names, i = 1 gets ", " and
        // i = 2, the last, gets " or "; with two names, i = 1 is already the last and gets " or ".
        if (i) text += i + 1 == names.size() ? std::string(" ") + last + " " : std::string(", ");
        text += Quoted(names[i]);
    }
    return text.empty() ? "(the module has none)" : text;
}

// What the element callbacks of one gauge gave: "meter: needle 22.5".
std::string DescribeUpdate(const GaugeUpdate& g) {
    std::string parts;
    for (const ElementUpdate& e : g.elements) {
        // An element whose callback did not run has no value to show. If no element adds a part,
        // the gauge's line ends in "no element callback".
        if (!e.called) continue;
        std::string part;
        switch (e.kind) {
        case L::kNeedle: part = "needle " + NumberText(e.value); break;
        case L::kImageSet: part = "image " + NumberText(e.value); break;
        case L::kText:
            part = "text " + Quoted(e.text);
            if (!e.textTerminated) part += " (no end within its 7 bytes)";
            if (!e.guardIntact) part += " (written past its 7 bytes)";
            break;
        default: continue;
        }
        parts += (parts.empty() ? "" : ", ") + part;
    }
    return g.name + ": " + (parts.empty() ? "no element callback" : parts);
}

// Pads numbers below 10 and cuts nothing: 7 gives "07", 12 gives "12" and 100 gives "100".
std::string TwoDigits(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The NaN test has to stand apart, because a difference with NaN in it compares false with the
// tolerance. A NaN on one side alone therefore does not match.
bool SameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= kTolerance; }

// The scenario's events are the server's clock; the ports are published as
// the simulator publishes them; every link record goes to `traffic`.
SimulatorOptions WorkbenchSimulator(TrafficLog& traffic) {
    SimulatorOptions options;
    options.server.publishPorts = true;
    options.server.traffic = traffic.Tap();
    return options;
}

// Carries out one run and holds its state: the simulator, the result so far and the pictures kept
// for the sheet. The steps that can end the run return false after they have printed the reason
// and set the exit code, so a caller just passes the false on. The scenario and the options are
// held by reference and must outlive the object.
class Runner {
public:
    Runner(const Scenario& scenario, const RunOptions& options, std::FILE* out, std::FILE* err)
        : scenario_(scenario), options_(options), out_(out), err_(err) {}

    // Goes through set-up, the check of names, the steps, the stop and the contact sheet. Every
    // way out passes through Finish, so the module and the server are stopped after a failure as
    // well.
    RunResult Run() {
        if (!SetUp()) return Finish();
        if (!CheckAgainstModule()) return Finish();

        // Just the presence of a start step matters here; its index is not used. When there is
        // one, RunStep starts the module at that step's place among the others.
        std::optional<std::size_t> start;
        for (std::size_t i = 0; i < scenario_.steps.size(); ++i)
            if (scenario_.steps[i].kind == StepKind::Start) start = i;
        if (!start) {
            std::fprintf(out_, "start (no start line: the module starts before the first step)\n");
            StartModule();
        }
        for (const Step& step : scenario_.steps) {
            // A step that cannot be carried out ends the run without a contact sheet, though
            // pictures already written stay in the result. A failed expectation does not come this
            // way: RunStep returns true for it.
            if (!RunStep(step)) return Finish();
        }
        // Stopped before the sheet is composed, so the module's last calls are printed ahead of
        // the lines about the pictures. The second call, from Finish, returns at once if the
        // module is no longer started.
        StopModule();
        WriteSheet();
        if (result_.failedExpectations > 0) {
            std::fprintf(err_, "simhost scenario: %d expectation%s failed\n", result_.failedExpectations,
                         result_.failedExpectations == 1 ? "" : "s");
            result_.exitCode = 1;
        }
        return Finish();
    }

private:
    // The module is stopped before the server, so its stop routine still runs with the server up
    // and its last records can be printed.
    RunResult Finish() {
        StopModule();
        // SetUp can fail before there is a server, for instance when the output folder cannot be
        // made.
        if (simulator_.HasServer()) simulator_.server().Stop();
        std::fflush(out_);
        return result_;
    }

    // Returns false so that a caller can report and leave in one statement. It does not stop
    // anything itself; that is left to Finish.
    bool Failed(int code, const std::string& message) {
        std::fprintf(err_, "simhost scenario: %s\n", message.c_str());
        result_.exitCode = code;
        return false;
    }

    // The folder comes first, so an unusable output path ends the run before the server is started
    // or the module loaded.
    bool SetUp() {
        std::error_code ec;
        // A folder that is already there is no error and leaves ec clear.
        std::filesystem::create_directories(std::filesystem::path(options_.outDir), ec);
        if (ec) return Failed(1, "cannot make the folder " + options_.outDir + ": " + ec.message());

        std::string error;
        if (!simulator_.Start(&error)) return Failed(1, error);
        if (!simulator_.LoadModule(options_.modulePath, &error)) return Failed(1, "cannot load the module: " + error);

        std::fprintf(out_, "scenario %s: %zu steps; gauges %s; battery %s V\n", options_.scenarioName.c_str(),
                     scenario_.steps.size(), ListOfNames(panel_.GaugeNames(), "and").c_str(),
                     NumberText(simulator_.battery().Voltage()).c_str());
        return true;
    }

    // The gauge names of the scenario against the module's, before anything runs.
    bool CheckAgainstModule() {
        // Stops at the first mistake. Variables are not looked up here: a set step can create one,
        // and an expect step reports a missing one when it runs.
        const std::vector<std::string> names = panel_.GaugeNames();
        for (const Step& s : scenario_.steps) {
            bool namesGauge = s.kind == StepKind::Click || s.kind == StepKind::ExpectText ||
                              (s.kind == StepKind::Update && !s.name.empty());
            if (!namesGauge) continue;
            // Prints the place in the scenario file and sets exit code 2, which tells a mistake in
            // the scenario from a failure of the run, code 1 from Failed.
            auto mistake = [&](const std::string& message) {
                std::fprintf(err_, "%s\n",
                             FormatScenarioError(options_.scenarioName, {s.line, s.nameColumn, message}).c_str());
                result_.exitCode = 2;
                return false;
            };
            const void* gauge = panel_.Gauge(s.name);
            if (!gauge) return mistake("expected a gauge of the module: " + ListOfNames(names));
            // The click step dereferences the result of ClickActiveArea without testing it, and
            // relies on this check having turned away a gauge without an active area. A click with
            // X Y needs no such area and may miss.
            if (s.kind == StepKind::Click && !s.at && !PanelHost::ActiveAreaCentre(gauge))
                return mistake("expected a gauge with an active mouse area, or X Y after the name (" +
                               Quoted(s.name) + " has no active area to click by default)");
            if (s.kind == StepKind::ExpectText && !simulator_.HasTextElement(s.name))
                return mistake("expected a gauge with a text element (" + Quoted(s.name) + " has none)");
        }
        return true;
    }

    void Print(const Step& step) { std::fprintf(out_, "line %d: %s\n", step.line, step.source.c_str()); }
    void Detail(const std::string& text) { std::fprintf(out_, "    %s\n", text.c_str()); }
    // The panel calls and the link records since the last print. Records are
    // never cleared unprinted: one that passed between two steps (over a
    // transport, say) shows under the next.
    void PrintCalls() {
        for (const std::string& line : report_.Describe(panel_.log().Calls()))
            std::fprintf(out_, "    panel: %s\n", line.c_str());
        // Cleared once described, or the next print would show the same calls again.
        panel_.log().Clear();
        for (const std::string& line : DescribeTraffic(traffic_.Take()))
            std::fprintf(out_, "    link: %s\n", line.c_str());
    }

    // Adds its verdict to the step's details, which are printed after the panel calls and link
    // records. A failure is just counted here; Run turns the count into exit code 1 at the end, so
    // the later steps still run.
    void Expect(bool holds, const std::string& what, const std::string& seen, std::vector<std::string>* details) {
        if (holds) {
            details->push_back("ok: " + what);
        } else {
            details->push_back("FAILED: expected " + what + ", found " + seen);
            ++result_.failedExpectations;
        }
    }

    void StartModule() {
        panel_.log().Clear();
        simulator_.StartModule();
        // The result is kept until the calls are printed, so a module that never connects still
        // shows what it did in its start routine.
        const bool linked = simulator_.WaitUntilLinked(kLinkTimeout);
        PrintCalls();
        const Recording r = simulator_.server().Snapshot();
        // Reported as a detail and not as a failure: the exit code stays as it was and the steps
        // go on.
        if (r.connections.empty()) {
            Detail("the module did not connect to the link server within 10 s");
            return;
        }
        for (const ConnectionInfo& c : r.connections) {
            std::string events;
            for (const SubscribeEventFields& s : c.subscriptions)
                events += (events.empty() ? "" : ", ") + Quoted(s.eventName);
            Detail("connected over " + std::string(TransportName(c.transport)) +
                   (c.inProcessAttached ? ", attached in process" : "") + "; " +
                   (events.empty() ? "subscribed to no event" : "subscribed to " + events));
        }
        if (!linked) Detail("note: not every connection had subscribed to an event after 10 s");
    }

    void StopModule() {
        // Covers a run that ended before the module was started as well as the second call from
        // Finish.
        if (!simulator_.ModuleStarted()) return;
        panel_.log().Clear();
        simulator_.StopModule();
        std::fprintf(out_, "stop\n");
        PrintCalls();
        // Audited after the stop routine has run, so that the module has had its chance to settle
        // the link. An unclean ledger is printed but does not change the exit code.
        LinkLedger ledger = simulator_.mainWindow()->Audit();
        if (!ledger.clean()) Detail("in-process link: " + ledger.Describe());
    }

    // One number of the server's recording, read under its lock: a snapshot
    // would copy every request so far, at every event.
    uint64_t Count(uint64_t (*count)(const Recording&)) const {
        uint64_t n = 0;
        // The predicate returns true at its first call, so WaitFor serves to run count under the
        // lock and not to wait.
        simulator_.server().WaitFor(
            [&](const Recording& r) {
                n = count(r);
                return true;
            },
            std::chrono::milliseconds(0));
        return n;
    }

    // RunEvents uses differences of this sum, so whatever was delivered before a Tick cancels out.
    static uint64_t Delivered(const Recording& r) {
        uint64_t n = 0;
        for (const ConnectionInfo& c : r.connections) n += c.messagesDelivered;
        return n;
    }

    // Open connections subscribed to "1sec" (the event the server's clock
    // sends), and those of them that take messages in process.
    static uint64_t Subscribers(const Recording& r) { return SubscribersWhere(r, false); }
    static uint64_t SubscribersInProcess(const Recording& r) { return SubscribersWhere(r, true); }
    // Counts subscriptions, so a connection that subscribed to the event twice adds two. RunEvents
    // compares the two totals with each other and with zero, never with a number of connections.
    static uint64_t SubscribersWhere(const Recording& r, bool inProcessOnly) {
        uint64_t n = 0;
        for (const ConnectionInfo& c : r.connections) {
            if (c.state != ConnectionState::Open || (inProcessOnly && !c.inProcessAttached)) continue;
            // The comparison ignores case, so a subscription to "1SEC" counts too.
            for (const SubscribeEventFields& s : c.subscriptions)
                if (_stricmp(s.eventName.c_str(), "1sec") == 0) ++n;
        }
        return n;
    }

    // Sends the events one by one and lets the module take each before the next Tick. With 40
    // deliveries made and 2 messages queued by the Tick, the pump runs until the count reaches 42.
    bool RunEvents(const Step& step, std::vector<std::string>* details) {
        const double before = simulator_.battery().Voltage();
        // Both counts are read once, before the first event, so the notes below describe the
        // subscriptions as the step found them.
        const uint64_t subscribers = Count(Subscribers);
        const uint64_t inProcess = Count(SubscribersInProcess);
        for (int i = 1; i <= step.count; ++i) {
            // Both starting counts must be read before the Tick. Read after it, the new messages
            // would already be in the base and the wait would end too early or wait for too much.
            const uint64_t queuedBefore = Count(Delivered);
            const uint64_t takenBefore = simulator_.mainWindow()->Snapshot().deliveries;
            simulator_.server().Tick();
            const uint64_t queued = Count(Delivered) - queuedBefore;
            // With nothing queued the condition holds from the start, so an event without
            // listeners costs no wait.
            if (!simulator_.PumpUntil(
                    [&] { return simulator_.mainWindow()->Snapshot().deliveries >= takenBefore + queued; },
                    kEventTimeout)) {
                // RunStep returns without printing when this fails, so the step's line and the
                // calls made so far are printed here, ahead of the error.
                Print(step);
                PrintCalls();
                return Failed(1, "line " + std::to_string(step.line) + ": event " + std::to_string(i) +
                                     " was not taken within 5 s");
            }
        }
        details->push_back("battery " + NumberText(before) + " V -> " + NumberText(simulator_.battery().Voltage()) + " V");
        if (subscribers == 0) details->push_back("nobody subscribed to \"1sec\": only the battery's load ran");
        if (subscribers > inProcess)
            details->push_back("note: events to a connection not attached in process went over its transport, "
                               "unwaited for");
        return true;
    }

    // An empty name means all gauges. For each gauge one update and one detail line are appended,
    // in the order of the names; Render hands the updates on to the drawing.
    void Update(const std::string& name, std::vector<GaugeUpdate>* updates, std::vector<std::string>* details) {
        std::vector<std::string> names = name.empty() ? panel_.GaugeNames() : std::vector<std::string>{name};
        for (const std::string& n : names) {
            updates->push_back(panel_.UpdateGauge(n));
            details->push_back(DescribeUpdate(updates->back()));
        }
    }

    bool Render(const Step& step, std::vector<std::string>* details) {
        std::vector<GaugeUpdate> updates;
        Update({}, &updates, details);
        std::string error;
        auto picture = RenderPanel(panel_, updates, &error);
        if (!picture) return Failed(1, "line " + std::to_string(step.line) + ": cannot draw the panel: " + error);
        // Numbered from the pictures already written: with none the name is 01.png, with nine it
        // is 10.png. The list grows after a successful write, so the numbers have no gaps.
        const std::string path = options_.outDir + "/" + TwoDigits(result_.pictures.size() + 1) + ".png";
        if (!WritePng(picture->image, path, &error)) return Failed(1, error);
        // Update has already filled in the gauges' lines, so the file's line is put in front of
        // them. It also has to read the image's size before the image is moved into pictures_
        // below.
        details->insert(details->begin(), "wrote " + path + " (" + std::to_string(picture->image.width) + " x " +
                                              std::to_string(picture->image.height) + ")");
        result_.pictures.push_back(path);
        pictures_.push_back({std::move(picture->image), step.text, step.line});
        return true;
    }

    // Acts first and prints afterwards, collecting the outcome in details meanwhile, so the output
    // reads: the step, the panel calls, the link records, what came of it. A start step and a
    // failed step return early and skip the common printing.
    bool RunStep(const Step& step) {
        // Drops calls logged before this step, so that those printed under it are its own.
        panel_.log().Clear();
        std::vector<std::string> details;
        switch (step.kind) {
        case StepKind::Voltage:
            simulator_.battery().SetVoltage(step.value);
            break;
        case StepKind::Load:
            // The scenario writes a loss as a positive number and the battery takes it negated:
            // load 0.01 becomes -0.01.
            simulator_.battery().SetLoad(-step.value);
            break;
        case StepKind::Set: {
            // As another gauge would: the module's call log does not show it.
            const int32_t id = panel_.FindNamedVariable(step.name);
            // An id of 0 means that no variable has this name yet.
            if (id == 0) panel_.CreateNamedVariable(step.name, step.value);
            else panel_.SetNamedValue(id, step.value);
            details.push_back(Quoted(step.name) + " = " + NumberText(step.value) +
                              (id == 0 ? ", a new variable" : ""));
            break;
        }
        case StepKind::Start:
            Print(step);
            StartModule();
            // StartModule prints the calls itself, and the step's line is already out; going on to
            // the common printing would show that line twice.
            return true;
        case StepKind::Click: {
            // A gauge without an active area was refused before the start.
            const GaugeClick click = step.at ? GaugeClick{{step.at->x, step.at->y},
                                                          panel_.Click(step.name, step.at->x, step.at->y)}
                                             : *simulator_.ClickActiveArea(step.name);
            const PanelPoint at = click.at;
            const std::optional<int32_t> handled = click.handled;
            std::string where = "at (" + std::to_string(at.x) + ", " + std::to_string(at.y) + ")";
            // The test is whether there is a result, not its value: a handler that returned 0 was
            // still reached and is shown as such.
            details.push_back(handled ? where + ": the handler returned " + std::to_string(*handled)
                                      : where + ": no active area holds that point");
            break;
        }
        case StepKind::Events:
            if (!RunEvents(step, &details)) return false;
            break;
        case StepKind::Wait: {
            const auto until = Clock::now() + step.duration;
            // The condition and the time limit both end the wait after the same duration, so the
            // result says nothing and is ignored. Pumping, unlike sleeping, lets the module work
            // meanwhile.
            simulator_.PumpUntil([&] { return Clock::now() >= until; }, step.duration);
            break;
        }
        case StepKind::Update: {
            std::vector<GaugeUpdate> updates;
            // The updates themselves are dropped; this step needs just their descriptions.
            Update(step.name, &updates, &details);
            break;
        }
        case StepKind::Render:
            if (!Render(step, &details)) return false;
            break;
        case StepKind::ExpectVoltage: {
            const double volts = simulator_.battery().Voltage();
            Expect(SameValue(volts, step.value), "battery " + NumberText(step.value) + " V", NumberText(volts) + " V",
                   &details);
            break;
        }
        case StepKind::ExpectVariable: {
            const int32_t id = panel_.FindNamedVariable(step.name);
            const std::optional<double> v = id ? panel_.NamedValue(id) : std::nullopt;
            // The 0.0 is a mere filler for a missing variable. The has_value test below keeps such
            // a variable from passing "expect variable NAME 0".
            const double found = v.value_or(0.0);
            Expect(v.has_value() && SameValue(found, step.value), Quoted(step.name) + " = " + NumberText(step.value),
                   v ? NumberText(found) : "no such variable", &details);
            break;
        }
        case StepKind::ExpectText: {
            const std::optional<std::string> shown = simulator_.ShownText(step.name);
            // The texts must be equal to the byte, blanks and case included. A gauge that shows no
            // text fails even when the expected text is empty.
            Expect(shown && *shown == step.text, step.name + " shows " + Quoted(step.text),
                   shown ? Quoted(*shown) : "no text", &details);
            break;
        }
        }
        Print(step);
        PrintCalls();
        for (const std::string& d : details) Detail(d);
        return true;
    }

    void WriteSheet() {
        if (pictures_.empty()) {
            std::fprintf(out_, "no render step: no pictures\n");
            return;
        }
        // The entries point at the images in pictures_, so that vector must not grow before the
        // sheet is composed.
        std::vector<SheetEntry> entries;
        for (std::size_t i = 0; i < pictures_.size(); ++i)
            entries.push_back({&pictures_[i].image, pictures_[i].caption,
                               "render " + std::to_string(i + 1) + ", line " + std::to_string(pictures_[i].line)});
        Image sheet = ComposeContactSheet(entries, options_.columns);
        const std::string path = options_.outDir + "/sheet.png";
        std::string error;
        // A failed write sets exit code 1 and leaves the sheet's path in the result empty; Run
        // still goes on to report failed expectations.
        if (!WritePng(sheet, path, &error)) {
            Failed(1, error);
            return;
        }
        result_.sheet = path;
        std::fprintf(out_, "wrote %s (%d x %d): %zu render%s with their captions\n", path.c_str(), sheet.width,
                     sheet.height, pictures_.size(), pictures_.size() == 1 ? "" : "s");
    }

    // Keeps the pixels of a render step until the end of the run, when the sheet is composed from
    // them and not from the files.
    struct Rendered {
        Image image;
        std::string caption;
        int line = 0;
    };

    const Scenario& scenario_;
    const RunOptions& options_;
    std::FILE* out_;
    std::FILE* err_;
    RunResult result_;

    TrafficLog traffic_;  // outlives the simulator, whose server has its tap
    Simulator simulator_{WorkbenchSimulator(traffic_)};
    // Refers into simulator_, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    PanelHost& panel_ = simulator_.panel();
    PanelCallReport report_;
    std::vector<Rendered> pictures_;
};

}  // namespace

RunResult RunScenario(const Scenario& scenario, const RunOptions& options, std::FILE* out, std::FILE* err) {
    // The runner lives for this one call. The result is handed back by value, so nothing in it
    // depends on the runner or its simulator.
    return Runner(scenario, options, out, err).Run();
}

}  // namespace host::workbench
