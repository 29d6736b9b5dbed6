// The live session's main loop (see live_session.h). One turn: the
// simulator's own loop (window messages, in-process deliveries, the
// module's dispatch), the actions the page sent, the clock's events that
// are due, a look at the module's file, then what changed is published.
// Between turns the thread sleeps until a window message, an action or the
// next thing due.
#include "live_session.h"

#include "http_server.h"
#include "module_reloader.h"
#include "scenario_recorder.h"

#include "link_traffic_report.h"
#include "panel_layout.h"
#include "panel_renderer.h"
#include "simulator.h"
#include "traffic_log.h"

#include <nlohmann/json.hpp>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>

namespace host::live {
namespace {

namespace L = layout;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kLinkTimeout = std::chrono::seconds(10);
constexpr auto kEventTimeout = std::chrono::seconds(5);
constexpr auto kFrameInterval = milliseconds(10);   // the panel is looked at this often
constexpr auto kWatchInterval = milliseconds(25);   // and the module's file this often
constexpr auto kModuleInterval = milliseconds(50);  // the module and its connections are read this often
constexpr int kMostRate = 1000;
constexpr std::size_t kMostReloadsShown = 50;

std::string Narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// A number for the page: JSON has no NaN, so it goes as the text "nan".
json Number(double v) { return std::isnan(v) ? json("nan") : json(v); }

// What the element callbacks gave, to see whether the panel changed.
std::string UpdateSignature(const std::vector<GaugeUpdate>& updates) {
    std::string signature;
    for (const GaugeUpdate& g : updates)
        for (const ElementUpdate& e : g.elements) {
            if (!e.called) continue;
            signature.append(reinterpret_cast<const char*>(&e.value), sizeof e.value);
            signature += e.text;
            signature += '\0';
        }
    return signature;
}

// The page's cursors for the module's cursor codes: 5 is the hand a
// switch asks for; any other code of an active area a cross.
const char* CursorFor(int32_t code) { return code == 5 ? "pointer" : "crosshair"; }

class Session {
public:
    Session(const LiveOptions& options, std::FILE* out, std::FILE* err)
        : options_(options), out_(out), err_(err), watcher_(options.modulePath) {
        clockRate_ = std::clamp(options.clockRate, 1, kMostRate);
        clockRunning_ = options.clockRunning;
    }

    int Run() {
        wake_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        std::string error;
        http_.OnAction([this](std::string body, HttpServer::Reply reply) { Enqueue(std::move(body), std::move(reply)); });
        if (!http_.Start(options_.port, &error)) return Fail(error);
        const std::string url = "http://127.0.0.1:" + std::to_string(http_.Port()) + "/";
        std::fprintf(out_, "%s\n", url.c_str());
        std::fflush(out_);
        if (!simulator_.Start(&error)) return Fail(error);
        started_ = Clock::now();
        LoadModule(false);
        if (options_.listening) options_.listening(url);

        nextTick_ = Clock::now();
        while (!options_.stopRequested()) Turn();

        std::fprintf(out_, "simhost live: stopping\n");
        if (simulator_.ModuleStarted()) simulator_.StopModule();
        AnswerLeftovers();
        http_.Stop();
        ::CloseHandle(wake_);
        std::fprintf(out_, "simhost live: stopped after %llu events, battery %.2f V\n",
                     static_cast<unsigned long long>(events_), simulator_.battery().Voltage());
        return 0;
    }

private:
    struct Action {
        std::string body;
        HttpServer::Reply reply;
    };

    int Fail(const std::string& error) {
        std::fprintf(err_, "simhost live: %s\n", error.c_str());
        return 1;
    }

    // ---- the action queue: the I/O thread puts in, the main loop takes out

    void Enqueue(std::string body, HttpServer::Reply reply) {
        {
            std::lock_guard guard(actionsLock_);
            actions_.push_back({std::move(body), std::move(reply)});
        }
        ::SetEvent(wake_);
    }

    std::deque<Action> TakeActions() {
        std::lock_guard guard(actionsLock_);
        std::deque<Action> taken;
        taken.swap(actions_);
        return taken;
    }

    void AnswerLeftovers() {
        for (Action& a : TakeActions()) a.reply(503, json{{"error", "the host is stopping"}}.dump());
    }

    // ---- one turn of the main loop

    void Turn() {
        simulator_.Pump();
        for (Action& a : TakeActions()) RunAction(a);
        RunClock();
        const auto now = Clock::now();
        if (now >= nextWatch_) {
            nextWatch_ = now + kWatchInterval;
            FileStamp stamp;
            if (watcher_.Settled(now, &stamp)) LoadModule(true);
        }
        PublishTraffic();
        if (Clock::now() >= nextFrame_) {
            nextFrame_ = Clock::now() + kFrameInterval;
            PublishFrame();
        }
        PublishState();
        panel_.log().Clear();  // nobody reads the module's panel calls here; they would only pile up
        Sleep();
    }

    void Sleep() {
        auto until = std::min(nextWatch_, nextFrame_);
        if (clockRunning_) until = std::min(until, nextTick_);
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        ::MsgWaitForMultipleObjects(1, &wake_, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
    }

    // ---- actions

    void RunAction(Action& a) {
        json request = json::parse(a.body, nullptr, false);
        if (!request.is_object() || !request.contains("do") || !request["do"].is_string())
            return a.reply(400, json{{"error", "expected a JSON object with \"do\""}}.dump());
        try {
            const json answer = Act(request);
            a.reply(200, answer.dump());
        } catch (const std::exception& e) {
            a.reply(400, json{{"error", e.what()}}.dump());
        }
    }

    static double NumberOf(const json& request, const char* field) {
        if (!request.contains(field)) throw std::invalid_argument(std::string("expected \"") + field + "\"");
        const json& v = request[field];
        if (v.is_number()) return v.get<double>();
        if (v.is_string() && v.get<std::string>() == "nan") return std::nan("");
        throw std::invalid_argument(std::string("expected a number for \"") + field + "\"");
    }

    static std::string TextOf(const json& request, const char* field) {
        if (!request.contains(field) || !request[field].is_string())
            throw std::invalid_argument(std::string("expected a text for \"") + field + "\"");
        return request[field].get<std::string>();
    }

    json Act(const json& request) {
        const std::string what = request["do"].get<std::string>();
        const auto now = Clock::now();
        if (what == "click") {
            const std::string gauge = TextOf(request, "gauge");
            const double x = NumberOf(request, "x"), y = NumberOf(request, "y");
            if (!panel_.Gauge(gauge)) throw std::invalid_argument("the module has no gauge \"" + gauge + "\"");
            const auto gx = static_cast<int32_t>(std::floor(x)), gy = static_cast<int32_t>(std::floor(y));
            recorder_.Click(gauge, gx, gy, now);
            const std::optional<int32_t> handled = panel_.Click(gauge, gx, gy);
            forceFrame_ = true;
            nextFrame_ = Clock::now();
            return {{"handled", handled ? json(*handled) : json(nullptr)}};
        }
        if (what == "set") {
            const std::string name = TextOf(request, "name");
            const double value = NumberOf(request, "value");
            if (name.empty()) throw std::invalid_argument("expected a variable name");
            recorder_.Set(name, value, now);
            const int32_t id = panel_.FindNamedVariable(name);
            if (id == 0) panel_.CreateNamedVariable(name, value);
            else panel_.SetNamedValue(id, value);
            return {{"ok", true}};
        }
        if (what == "voltage") {
            const double volts = NumberOf(request, "value");
            if (!std::isfinite(volts)) throw std::invalid_argument("expected a finite voltage");
            recorder_.Voltage(volts, now);
            simulator_.battery().SetVoltage(volts);
            Sample();
            return {{"ok", true}};
        }
        if (what == "load") {
            const double volts = NumberOf(request, "value");
            if (!std::isfinite(volts)) throw std::invalid_argument("expected a finite load");
            recorder_.Load(volts, now);
            simulator_.battery().SetLoad(-volts);
            return {{"ok", true}};
        }
        if (what == "event") {
            RunEvent();
            return {{"events", events_}};
        }
        if (what == "clock") {
            if (request.contains("rate")) {
                const double rate = NumberOf(request, "rate");
                if (!(rate >= 1 && rate <= kMostRate))
                    throw std::invalid_argument("expected a rate of 1 to " + std::to_string(kMostRate) + " events a second");
                clockRate_ = static_cast<int>(rate);
            }
            if (request.contains("running")) {
                if (!request["running"].is_boolean()) throw std::invalid_argument("expected true or false for \"running\"");
                const bool running = request["running"].get<bool>();
                if (running && !clockRunning_) nextTick_ = Clock::now() + TickPeriod();
                if (running != clockRunning_) recorder_.ClockRunning(running, now);
                clockRunning_ = running;
            }
            return {{"running", clockRunning_}, {"rate", clockRate_}};
        }
        if (what == "record") {
            if (!request.contains("on") || !request["on"].is_boolean())
                throw std::invalid_argument("expected true or false for \"on\"");
            if (request["on"].get<bool>()) {
                recorder_.ClockRunning(clockRunning_, now);
                recorder_.Begin(StateToRecord(), now);
                return {{"recording", true}};
            }
            if (!recorder_.Recording()) throw std::invalid_argument("nothing is being recorded");
            return {{"recording", false}, {"scenario", recorder_.End(StateToRecord(), now)}};
        }
        throw std::invalid_argument("no action \"" + what + "\"");
    }

    RecordedState StateToRecord() {
        RecordedState state;
        state.volts = simulator_.battery().Voltage();
        state.load = 0.0 - simulator_.battery().Load();  // not -0 for no load
        state.variables = panel_.NamedVariables();
        for (const std::string& name : panel_.GaugeNames())
            if (simulator_.HasTextElement(name))
                if (auto text = simulator_.ShownText(name)) state.texts.emplace_back(name, *text);
        return state;
    }

    // ---- the clock

    Clock::duration TickPeriod() const {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / clockRate_));
    }

    void RunClock() {
        if (!clockRunning_) return;
        // Every event due is sent, late rather than never; after a long
        // stall (a reload) the clock starts again from now.
        if (Clock::now() - nextTick_ > std::chrono::seconds(1)) nextTick_ = Clock::now();
        for (int n = 0; clockRunning_ && Clock::now() >= nextTick_ && n < 100; ++n) {
            RunEvent();
            nextTick_ += TickPeriod();
        }
    }

    uint64_t Delivered() const {
        uint64_t n = 0;
        simulator_.server().WaitFor(
            [&](const Recording& r) {
                for (const ConnectionInfo& c : r.connections) n += c.messagesDelivered;
                return true;
            },
            milliseconds(0));
        return n;
    }

    // One "1sec" event, taken by a module attached in process before this
    // returns (as the workbench's events are).
    void RunEvent() {
        const uint64_t queuedBefore = Delivered();
        const uint64_t takenBefore = simulator_.mainWindow()->Snapshot().deliveries;
        simulator_.server().Tick();
        const uint64_t queued = Delivered() - queuedBefore;
        simulator_.PumpUntil([&] { return simulator_.mainWindow()->Snapshot().deliveries >= takenBefore + queued; },
                             kEventTimeout);
        ++events_;
        recorder_.Event(Clock::now());
        Sample();
    }

    void Sample() {
        const double t = std::chrono::duration<double>(Clock::now() - started_).count();
        http_.Publish("sample", json{{"event", events_}, {"t", t}, {"volts", simulator_.battery().Voltage()}}.dump(),
                      false);
    }

    // ---- the module

    // Loads the watched file through a fresh copy and starts it; on a reload
    // the running module is stopped and unloaded first. The simulator's state
    // (variables, battery, clock) is not touched.
    void LoadModule(bool reload) {
        const auto began = Clock::now();
        if (reload && recorder_.Recording()) recorder_.Note("the module was reloaded here", began);
        if (simulator_.ModuleStarted()) simulator_.StopModule();
        panel_.Unload();
        loadedStamp_ = StampOf(options_.modulePath);
        watcher_.Loaded(loadedStamp_);
        moduleError_.clear();
        startResult_.clear();

        std::string error;
        const std::wstring copy = copy_.Make(options_.modulePath, &error);
        if (copy.empty()) {
            moduleError_ = error;
        } else if (!simulator_.LoadModule(copy, &error)) {
            moduleError_ = "not a loadable module: " + error;
        } else {
            simulator_.StartModule();
            if (simulator_.WaitUntilLinked(kLinkTimeout)) {
                startResult_ = "started; linked";
            } else {
                moduleError_ = "the module's start did not link it to the simulator within 10 s";
                simulator_.StopModule();
                panel_.Unload();
            }
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        if (reload) {
            reloads_.push_back({{"at", std::chrono::duration<double>(began - started_).count()},
                                {"ms", ms},
                                {"outcome", moduleError_.empty() ? "loaded" : "failed"},
                                {"error", moduleError_}});
            if (reloads_.size() > kMostReloadsShown) reloads_.erase(reloads_.begin());
        }
        std::fprintf(out_, "simhost live: %s %s in %.0f ms%s%s\n", reload ? "reloaded" : "loaded",
                     Narrow(options_.modulePath).c_str(), ms, moduleError_.empty() ? "" : ": ", moduleError_.c_str());
        std::fflush(out_);
        forceFrame_ = true;
        nextFrame_ = Clock::now();
        lastConnections_ = Clock::time_point{};
    }

    json ModuleJson() {
        json connections = json::array();
        simulator_.server().WaitFor(
            [&](const Recording& r) {
                for (const ConnectionInfo& c : r.connections)
                    if (c.state == ConnectionState::Open)
                        connections.push_back({{"index", c.index},
                                               {"via", TransportName(c.transport)},
                                               {"inProcess", c.inProcessAttached},
                                               {"subscriptions", c.subscriptions.size()}});
                return true;
            },
            milliseconds(0));
        return {{"file", Narrow(options_.modulePath)},
                {"exists", loadedStamp_.exists},
                {"size", loadedStamp_.size},
                {"time", loadedStamp_.exists ? DescribeWriteTime(loadedStamp_.writeTime) : ""},
                {"loaded", panel_.Loaded()},
                {"start", startResult_},
                {"error", moduleError_},
                {"connections", connections},
                {"reloads", reloads_}};
    }

    // ---- publishing

    void PublishTraffic() {
        const std::vector<DecodedRecord> records = traffic_.Take();
        if (records.empty()) return;
        json batch = json::array();
        for (const DecodedRecord& r : records) {
            const std::vector<std::string> lines = workbench::DescribeTraffic({r});
            batch.push_back({{"n", ++trafficCount_},
                             {"t", std::chrono::duration<double>(r.at - started_).count()},
                             {"type", r.type},
                             {"sent", r.direction == TrafficDirection::FromClient},
                             {"line", lines.empty() ? r.type : lines.front()}});
        }
        http_.Publish("traffic", batch.dump(), false);
    }

    void PublishFrame() {
        const std::vector<GaugeUpdate> updates = simulator_.UpdateAll();
        std::string signature = UpdateSignature(updates);
        if (!forceFrame_ && signature == lastSignature_) return;
        forceFrame_ = false;
        lastSignature_ = std::move(signature);
        json gauges = json::array();
        std::string error;
        std::optional<PanelPicture> picture;
        if (!updates.empty()) picture = RenderPanel(panel_, updates, &error);
        if (picture) {
            // The quickest compression: the same pixels, sooner, for a file a
            // fifth larger on a loopback link.
            http_.SetFrame(std::make_shared<const std::string>(EncodePng(picture->image, 1)));
            for (const GaugePlacement& p : picture->placements) {
                json areas = json::array();
                for (const void* area : PanelHost::MouseAreas(panel_.Gauge(p.name))) {
                    if (L::ReadAt<int32_t>(area, L::kAreaKind) != L::kAreaActive) continue;
                    const auto box = [&](int i) { return L::ReadAt<int32_t>(area, L::kAreaBox + 4 * i); };
                    areas.push_back({{"x", box(0)},
                                     {"y", box(1)},
                                     {"width", box(2)},
                                     {"height", box(3)},
                                     {"cursor", CursorFor(L::ReadAt<int32_t>(area, L::kAreaCursor))}});
                }
                gauges.push_back({{"name", p.name},
                                  {"x", p.x},
                                  {"y", p.y},
                                  {"scale", p.scale},
                                  {"width", p.width},
                                  {"height", p.height},
                                  {"areas", areas}});
            }
        } else {
            http_.SetFrame(nullptr);
            if (error.empty()) error = "no module loaded";
        }
        json frame = {{"n", ++frames_}, {"gauges", gauges}, {"error", picture ? "" : error}};
        if (picture) frame.update({{"width", picture->image.width}, {"height", picture->image.height}});
        http_.Publish("frame", frame.dump(), true);
    }

    void PublishState() {
        json variables = json::array();
        for (const auto& [name, value] : panel_.NamedVariables()) variables.push_back({{"name", name}, {"value", Number(value)}});
        json state = {{"volts", simulator_.battery().Voltage()},
                      {"load", 0.0 - simulator_.battery().Load()},
                      {"panelVariable752", panel_.PanelVariableValue(752)},
                      {"variables", variables},
                      {"clock", {{"running", clockRunning_}, {"rate", clockRate_}, {"events", events_}}},
                      {"recording", recorder_.Recording()}};
        std::string text = state.dump();
        if (text != lastState_) {
            lastState_ = text;
            http_.Publish("state", std::move(text), true);
        }
        if (Clock::now() - lastConnections_ < kModuleInterval) return;
        lastConnections_ = Clock::now();
        std::string module = ModuleJson().dump();
        if (module != lastModule_) {
            lastModule_ = module;
            http_.Publish("module", std::move(module), true);
        }
    }

    static SimulatorOptions LiveSimulator(double startVolts, TrafficLog& traffic) {
        SimulatorOptions options;
        options.startVolts = startVolts;
        options.server.publishPorts = true;
        options.server.traffic = traffic.Tap();
        return options;
    }

    const LiveOptions& options_;
    std::FILE* out_;
    std::FILE* err_;
    HANDLE wake_ = nullptr;  // set when an action is queued

    // Declared so that they go in this order, last first: the queued
    // actions (whose replies hold the server's connections) before the
    // server; the simulator (and the module in it) before the copy it was
    // loaded from; the traffic log, whose tap the server holds, last.
    TrafficLog traffic_;
    ModuleCopy copy_;
    Simulator simulator_{LiveSimulator(options_.startVolts, traffic_)};
    PanelHost& panel_ = simulator_.panel();
    HttpServer http_;
    std::mutex actionsLock_;
    std::deque<Action> actions_;  // guarded by actionsLock_

    // The main loop's alone.
    ModuleWatcher watcher_;
    ScenarioRecorder recorder_;
    FileStamp loadedStamp_;
    std::string moduleError_;
    std::string startResult_;
    json reloads_ = json::array();
    Clock::time_point started_{};
    Clock::time_point nextTick_{}, nextWatch_{}, nextFrame_{}, lastConnections_{};
    bool clockRunning_ = false;
    int clockRate_ = 1;
    uint64_t events_ = 0;
    uint64_t frames_ = 0;
    uint64_t trafficCount_ = 0;
    bool forceFrame_ = true;
    std::string lastSignature_, lastState_, lastModule_;
};

}  // namespace

int RunLive(const LiveOptions& options, std::FILE* out, std::FILE* err) { return Session(options, out, err).Run(); }

}  // namespace host::live
