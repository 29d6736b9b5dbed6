// Writing the page's actions as a scenario (see scenario_recorder.h).
#include "scenario_recorder.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace host::live {
namespace {

constexpr auto kLongestWait = std::chrono::milliseconds(60000);  // the scenario format's bound
constexpr auto kShortestWait = std::chrono::milliseconds(10);    // below: no line

}  // namespace

std::string ScenarioQuoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string ScenarioName(const std::string& name) {
    bool bare = !name.empty();
    for (char c : name)
        if (c == ' ' || c == '\t' || c == '"' || c == '#' || c == '\\') bare = false;
    return bare ? name : ScenarioQuoted(name);
}

std::string ScenarioNumber(double v) {
    if (std::isnan(v)) return "nan";
    // The shortest text that reads back as the same double.
    char text[40];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

void ScenarioRecorder::Begin(const RecordedState& state, Clock::time_point now) {
    recording_ = true;
    lines_.clear();
    pendingEvents_ = 0;
    lines_.push_back("# Recorded by simhost live: the state when the recording began, then the page's actions.");
    lines_.push_back("voltage " + ScenarioNumber(state.volts));
    lines_.push_back("load " + ScenarioNumber(state.load));
    for (const auto& [name, value] : state.variables)
        lines_.push_back("set " + ScenarioName(name) + " " + ScenarioNumber(value));
    lines_.push_back("start");
    last_ = now;
}

void ScenarioRecorder::FlushEvents() {
    if (pendingEvents_ == 0) return;
    lines_.push_back("events " + std::to_string(pendingEvents_));
    pendingEvents_ = 0;
}

void ScenarioRecorder::WaitsUntil(Clock::time_point now) {
    if (!clockRunning_) {
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
        if (idle >= kShortestWait) FlushEvents();
        for (; idle >= kShortestWait; idle -= std::min(idle, kLongestWait))
            lines_.push_back("wait " + std::to_string(std::min(idle, kLongestWait).count()) + "ms");
    }
    last_ = now;
}

void ScenarioRecorder::Line(std::string line, Clock::time_point now) {
    if (!recording_) return;
    WaitsUntil(now);
    FlushEvents();
    lines_.push_back(std::move(line));
}

void ScenarioRecorder::Click(const std::string& gauge, int x, int y, Clock::time_point now) {
    // The live panel's callbacks run between any two of the user's actions
    // (it is drawn as they look at it), and a gauge's mouse handler may act
    // on what its callbacks saw last: a replay updates the panel first too.
    Line("update", now);
    Line("click " + ScenarioName(gauge) + " " + std::to_string(x) + " " + std::to_string(y), now);
}

void ScenarioRecorder::Set(const std::string& name, double value, Clock::time_point now) {
    Line("set " + ScenarioName(name) + " " + ScenarioNumber(value), now);
}

void ScenarioRecorder::Voltage(double volts, Clock::time_point now) { Line("voltage " + ScenarioNumber(volts), now); }

void ScenarioRecorder::Load(double volts, Clock::time_point now) { Line("load " + ScenarioNumber(volts), now); }

void ScenarioRecorder::Event(Clock::time_point now) {
    if (!recording_) return;
    WaitsUntil(now);
    if (++pendingEvents_ == 100000) FlushEvents();  // the format's bound
}

void ScenarioRecorder::ClockRunning(bool running, Clock::time_point now) {
    if (recording_) WaitsUntil(now);
    clockRunning_ = running;
}

void ScenarioRecorder::Note(const std::string& text, Clock::time_point now) { Line("# " + text, now); }

std::string ScenarioRecorder::End(const RecordedState& state, Clock::time_point now) {
    if (recording_) WaitsUntil(now);
    FlushEvents();
    recording_ = false;
    lines_.push_back("# the state the recording ended with");
    lines_.push_back("expect voltage " + ScenarioNumber(state.volts));
    for (const auto& [name, value] : state.variables)
        lines_.push_back("expect variable " + ScenarioName(name) + " " + ScenarioNumber(value));
    for (const auto& [gauge, text] : state.texts)
        lines_.push_back("expect text " + ScenarioName(gauge) + " " + ScenarioQuoted(text));
    lines_.push_back("render \"end of the recording\"");
    std::string scenario;
    for (const std::string& line : lines_) scenario += line + "\n";
    return scenario;
}

}  // namespace host::live
