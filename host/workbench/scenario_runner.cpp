// The scenario runner. Each step clears the panel call log, acts, then
// prints its line, the calls the module made meanwhile and what came of it.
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
#include "number_text.h"
#include "panel_call_report.h"

#include "battery.h"
#include "inprocess_host.h"
#include "link_server.h"
#include "panel_host.h"
#include "panel_layout.h"
#include "panel_renderer.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string.h>  // _stricmp
#include <system_error>

namespace host::workbench {
namespace {

namespace L = layout;
using Clock = std::chrono::steady_clock;

constexpr auto kLinkTimeout = std::chrono::seconds(10);
constexpr auto kEventTimeout = std::chrono::seconds(5);
constexpr double kTolerance = 1e-6;
constexpr double kStartVolts = 12.0;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// "a", "a or b", "a, b or c" (or with `last` "and").
std::string ListOfNames(const std::vector<std::string>& names, const char* last = "or") {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += i + 1 == names.size() ? std::string(" ") + last + " " : std::string(", ");
        text += Quoted(names[i]);
    }
    return text.empty() ? "(the module has none)" : text;
}

std::optional<ClickPoint> ActiveAreaCentre(const void* gauge) {
    for (const void* area : PanelHost::MouseAreas(gauge)) {
        if (L::ReadAt<int32_t>(area, L::kAreaKind) != L::kAreaActive) continue;
        int32_t left = L::ReadAt<int32_t>(area, L::kAreaBox), top = L::ReadAt<int32_t>(area, L::kAreaBox + 4);
        int32_t width = L::ReadAt<int32_t>(area, L::kAreaBox + 8), height = L::ReadAt<int32_t>(area, L::kAreaBox + 12);
        return ClickPoint{left + width / 2, top + height / 2};
    }
    return std::nullopt;
}

bool HasTextElement(const void* gauge) {
    std::vector<const void*> pending;
    if (const void* root = PanelHost::Root(gauge)) pending.push_back(root);
    for (std::size_t seen = 0; !pending.empty() && seen < 256; ++seen) {
        const void* e = pending.back();
        pending.pop_back();
        if (L::ReadAt<int32_t>(e, L::kElementKind) == L::kText) return true;
        for (const void* child : PanelHost::Children(e)) pending.push_back(child);
    }
    return false;
}

// What the element callbacks of one gauge gave: "meter: needle 22.5".
std::string DescribeUpdate(const GaugeUpdate& g) {
    std::string parts;
    for (const ElementUpdate& e : g.elements) {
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

std::string TwoDigits(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

bool SameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= kTolerance; }

class Runner {
public:
    Runner(const Scenario& scenario, const RunOptions& options, std::FILE* out, std::FILE* err)
        : scenario_(scenario), options_(options), out_(out), err_(err) {}

    RunResult Run() {
        if (!SetUp()) return Finish();
        if (!CheckAgainstModule()) return Finish();

        std::optional<std::size_t> start;
        for (std::size_t i = 0; i < scenario_.steps.size(); ++i)
            if (scenario_.steps[i].kind == StepKind::Start) start = i;
        if (!start) {
            std::fprintf(out_, "start (no start line: the module starts before the first step)\n");
            StartModule();
        }
        for (const Step& step : scenario_.steps) {
            if (!RunStep(step)) return Finish();
        }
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
    RunResult Finish() {
        StopModule();
        if (server_) server_->Stop();
        std::fflush(out_);
        return result_;
    }

    bool Failed(int code, const std::string& message) {
        std::fprintf(err_, "simhost scenario: %s\n", message.c_str());
        result_.exitCode = code;
        return false;
    }

    bool SetUp() {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(options_.outDir), ec);
        if (ec) return Failed(1, "cannot make the folder " + options_.outDir + ": " + ec.message());

        LinkServerOptions serverOptions;
        serverOptions.publishPorts = true;
        serverOptions.tickInterval = std::chrono::milliseconds(0);  // the scenario's events are the clock
        serverOptions.battery = &battery_;
        server_ = std::make_unique<LinkServer>(serverOptions);
        if (!server_->Start()) return Failed(1, "the link server did not start: " + server_->LastError());
        inprocess_ = std::make_unique<InProcessHost>(*server_);
        if (!inprocess_->ok()) return Failed(1, "the simulator's main window could not be created");
        panel_ = std::make_unique<PanelHost>(battery_);
        std::string error;
        if (!panel_->Load(options_.modulePath, &error)) return Failed(1, "cannot load the module: " + error);

        std::fprintf(out_, "scenario %s: %zu steps; gauges %s; battery %s V\n", options_.scenarioName.c_str(),
                     scenario_.steps.size(), ListOfNames(panel_->GaugeNames(), "and").c_str(),
                     NumberText(battery_.Voltage()).c_str());
        return true;
    }

    // The gauge names of the scenario against the module's, before anything runs.
    bool CheckAgainstModule() {
        const std::vector<std::string> names = panel_->GaugeNames();
        for (const Step& s : scenario_.steps) {
            bool namesGauge = s.kind == StepKind::Click || s.kind == StepKind::ExpectText ||
                              (s.kind == StepKind::Update && !s.name.empty());
            if (!namesGauge) continue;
            auto mistake = [&](const std::string& message) {
                std::fprintf(err_, "%s\n",
                             FormatScenarioError(options_.scenarioName, {s.line, s.nameColumn, message}).c_str());
                result_.exitCode = 2;
                return false;
            };
            const void* gauge = panel_->Gauge(s.name);
            if (!gauge) return mistake("expected a gauge of the module: " + ListOfNames(names));
            if (s.kind == StepKind::Click && !s.at && !ActiveAreaCentre(gauge))
                return mistake("expected a gauge with an active mouse area, or X Y after the name (" +
                               Quoted(s.name) + " has no active area to click by default)");
            if (s.kind == StepKind::ExpectText && !HasTextElement(gauge))
                return mistake("expected a gauge with a text element (" + Quoted(s.name) + " has none)");
        }
        return true;
    }

    // The host's main loop until `done` holds; false when `timeout` passed first.
    bool PumpUntil(const std::function<bool()>& done, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            inprocess_->Pump();
            if (done()) return true;
            if (Clock::now() >= deadline) return false;
            // Wakes at once for a message sent to this thread's window.
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
        }
    }

    void Print(const Step& step) { std::fprintf(out_, "line %d: %s\n", step.line, step.source.c_str()); }
    void Detail(const std::string& text) { std::fprintf(out_, "    %s\n", text.c_str()); }
    void PrintCalls() {
        for (const std::string& line : report_.Describe(panel_->log().Calls()))
            std::fprintf(out_, "    panel: %s\n", line.c_str());
        panel_->log().Clear();
    }

    void Expect(bool holds, const std::string& what, const std::string& seen, std::vector<std::string>* details) {
        if (holds) {
            details->push_back("ok: " + what);
        } else {
            details->push_back("FAILED: expected " + what + ", found " + seen);
            ++result_.failedExpectations;
        }
    }

    void StartModule() {
        panel_->log().Clear();
        panel_->ModuleStart();
        started_ = true;
        // The server learns of a pipe client on its own thread, after the
        // module's open has returned: the connection is waited for as well.
        const bool linked = PumpUntil(
            [&] {
                const Recording r = server_->Snapshot();
                for (const ConnectionInfo& c : r.connections)
                    if (c.state == ConnectionState::Open && c.subscriptions.empty()) return false;
                return !r.connections.empty();
            },
            kLinkTimeout);
        PrintCalls();
        const Recording r = server_->Snapshot();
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
        if (!started_) return;
        started_ = false;
        panel_->log().Clear();
        panel_->ModuleStop();
        std::fprintf(out_, "stop\n");
        PrintCalls();
        LinkLedger ledger = inprocess_->Audit();
        if (!ledger.clean()) Detail("in-process link: " + ledger.Describe());
    }

    // One number of the server's recording, read under its lock: a snapshot
    // would copy every request so far, at every event.
    uint64_t Count(uint64_t (*count)(const Recording&)) const {
        uint64_t n = 0;
        server_->WaitFor(
            [&](const Recording& r) {
                n = count(r);
                return true;
            },
            std::chrono::milliseconds(0));
        return n;
    }

    static uint64_t Delivered(const Recording& r) {
        uint64_t n = 0;
        for (const ConnectionInfo& c : r.connections) n += c.messagesDelivered;
        return n;
    }

    // Open connections subscribed to "1sec" (the event the server's clock
    // sends), and those of them that take messages in process.
    static uint64_t Subscribers(const Recording& r) { return SubscribersWhere(r, false); }
    static uint64_t SubscribersInProcess(const Recording& r) { return SubscribersWhere(r, true); }
    static uint64_t SubscribersWhere(const Recording& r, bool inProcessOnly) {
        uint64_t n = 0;
        for (const ConnectionInfo& c : r.connections) {
            if (c.state != ConnectionState::Open || (inProcessOnly && !c.inProcessAttached)) continue;
            for (const SubscribeEventFields& s : c.subscriptions)
                if (_stricmp(s.eventName.c_str(), "1sec") == 0) ++n;
        }
        return n;
    }

    bool RunEvents(const Step& step, std::vector<std::string>* details) {
        const double before = battery_.Voltage();
        const uint64_t subscribers = Count(Subscribers);
        const uint64_t inProcess = Count(SubscribersInProcess);
        for (int i = 1; i <= step.count; ++i) {
            const uint64_t queuedBefore = Count(Delivered);
            const uint64_t takenBefore = inprocess_->Snapshot().deliveries;
            server_->Tick();
            const uint64_t queued = Count(Delivered) - queuedBefore;
            if (!PumpUntil([&] { return inprocess_->Snapshot().deliveries >= takenBefore + queued; }, kEventTimeout)) {
                Print(step);
                PrintCalls();
                return Failed(1, "line " + std::to_string(step.line) + ": event " + std::to_string(i) +
                                     " was not taken within 5 s");
            }
        }
        details->push_back("battery " + NumberText(before) + " V -> " + NumberText(battery_.Voltage()) + " V");
        if (subscribers == 0) details->push_back("nobody subscribed to \"1sec\": only the battery's load ran");
        if (subscribers > inProcess)
            details->push_back("note: events to a connection not attached in process went over its transport, "
                               "unwaited for");
        return true;
    }

    void Update(const std::string& name, std::vector<GaugeUpdate>* updates, std::vector<std::string>* details) {
        std::vector<std::string> names = name.empty() ? panel_->GaugeNames() : std::vector<std::string>{name};
        for (const std::string& n : names) {
            updates->push_back(panel_->UpdateGauge(n));
            details->push_back(DescribeUpdate(updates->back()));
        }
    }

    bool Render(const Step& step, std::vector<std::string>* details) {
        std::vector<GaugeUpdate> updates;
        Update({}, &updates, details);
        std::string error;
        auto picture = RenderPanel(*panel_, updates, &error);
        if (!picture) return Failed(1, "line " + std::to_string(step.line) + ": cannot draw the panel: " + error);
        const std::string path = options_.outDir + "/" + TwoDigits(result_.pictures.size() + 1) + ".png";
        if (!WritePng(picture->image, path, &error)) return Failed(1, error);
        details->insert(details->begin(), "wrote " + path + " (" + std::to_string(picture->image.width) + " x " +
                                              std::to_string(picture->image.height) + ")");
        result_.pictures.push_back(path);
        pictures_.push_back({std::move(picture->image), step.text, step.line});
        return true;
    }

    bool RunStep(const Step& step) {
        panel_->log().Clear();
        std::vector<std::string> details;
        switch (step.kind) {
        case StepKind::Voltage:
            battery_.SetVoltage(step.value);
            break;
        case StepKind::Load:
            battery_.SetLoad(-step.value);
            break;
        case StepKind::Set: {
            // As another gauge would: the module's call log does not show it.
            const int32_t id = panel_->FindNamedVariable(step.name);
            if (id == 0) panel_->CreateNamedVariable(step.name, step.value);
            else panel_->SetNamedValue(id, step.value);
            details.push_back(Quoted(step.name) + " = " + NumberText(step.value) +
                              (id == 0 ? ", a new variable" : ""));
            break;
        }
        case StepKind::Start:
            Print(step);
            StartModule();
            return true;
        case StepKind::Click: {
            ClickPoint at = step.at ? *step.at : *ActiveAreaCentre(panel_->Gauge(step.name));
            auto handled = panel_->Click(step.name, at.x, at.y);
            std::string where = "at (" + std::to_string(at.x) + ", " + std::to_string(at.y) + ")";
            details.push_back(handled ? where + ": the handler returned " + std::to_string(*handled)
                                      : where + ": no active area holds that point");
            break;
        }
        case StepKind::Events:
            if (!RunEvents(step, &details)) return false;
            break;
        case StepKind::Wait: {
            const auto until = Clock::now() + step.duration;
            PumpUntil([&] { return Clock::now() >= until; }, step.duration);
            break;
        }
        case StepKind::Update: {
            std::vector<GaugeUpdate> updates;
            Update(step.name, &updates, &details);
            break;
        }
        case StepKind::Render:
            if (!Render(step, &details)) return false;
            break;
        case StepKind::ExpectVoltage:
            Expect(SameValue(battery_.Voltage(), step.value), "battery " + NumberText(step.value) + " V",
                   NumberText(battery_.Voltage()) + " V", &details);
            break;
        case StepKind::ExpectVariable: {
            const int32_t id = panel_->FindNamedVariable(step.name);
            const std::optional<double> v = id ? panel_->NamedValue(id) : std::nullopt;
            const double found = v.value_or(0.0);
            Expect(v.has_value() && SameValue(found, step.value), Quoted(step.name) + " = " + NumberText(step.value),
                   v ? NumberText(found) : "no such variable", &details);
            break;
        }
        case StepKind::ExpectText: {
            GaugeUpdate g = panel_->UpdateGauge(step.name);
            std::optional<std::string> shown;
            for (const ElementUpdate& e : g.elements)
                if (!shown && e.called && e.kind == L::kText) shown = e.text;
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
        std::vector<SheetEntry> entries;
        for (std::size_t i = 0; i < pictures_.size(); ++i)
            entries.push_back({&pictures_[i].image, pictures_[i].caption,
                               "render " + std::to_string(i + 1) + ", line " + std::to_string(pictures_[i].line)});
        Image sheet = ComposeContactSheet(entries, options_.columns);
        const std::string path = options_.outDir + "/sheet.png";
        std::string error;
        if (!WritePng(sheet, path, &error)) {
            Failed(1, error);
            return;
        }
        result_.sheet = path;
        std::fprintf(out_, "wrote %s (%d x %d): %zu render%s with their captions\n", path.c_str(), sheet.width,
                     sheet.height, pictures_.size(), pictures_.size() == 1 ? "" : "s");
    }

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

    Battery battery_{kStartVolts};
    // Torn down in reverse: the module is unloaded before the in-process side
    // and the server it talks to go.
    std::unique_ptr<LinkServer> server_;
    std::unique_ptr<InProcessHost> inprocess_;
    std::unique_ptr<PanelHost> panel_;
    bool started_ = false;
    PanelCallReport report_;
    std::vector<Rendered> pictures_;
};

}  // namespace

RunResult RunScenario(const Scenario& scenario, const RunOptions& options, std::FILE* out, std::FILE* err) {
    return Runner(scenario, options, out, err).Run();
}

}  // namespace host::workbench
