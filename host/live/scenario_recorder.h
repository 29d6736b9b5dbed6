// The page's actions written down as a workbench scenario (format:
// host/workbench/scenario.h) that `simhost scenario` replays.
//
// A recording starts from the state of the moment, written as the lines a
// scenario may have before its start (the battery's voltage and load, every
// named variable), then `start`, then one line per action: a click at its
// gauge point (after an update of every gauge: the live panel is drawn
// between any two actions, and a handler may act on what its callbacks saw
// last), a set, a voltage, a load, a run of events (neighbouring
// events, one at a time or from the running clock, become one `events N`),
// and the time between two actions while the clock is paused as a wait (a
// running clock's time is its events). It ends with the state it left:
// expectations of the voltage, of each named variable and of each gauge's
// text, and a render, so that a replay checks that it came out the same.
//
// Threads: the live session's main loop's alone.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace host::live {

struct RecordedState {
    double volts = 0;
    double load = 0;  // volts lost per event, as the scenario's `load` takes it
    std::vector<std::pair<std::string, double>> variables;
    std::vector<std::pair<std::string, std::string>> texts;  // gauge, text shown
};

class ScenarioRecorder {
public:
    using Clock = std::chrono::steady_clock;

    bool Recording() const noexcept { return recording_; }
    void Begin(const RecordedState& state, Clock::time_point now);
    // The whole scenario, ended with the state given.
    std::string End(const RecordedState& state, Clock::time_point now);

    void Click(const std::string& gauge, int x, int y, Clock::time_point now);
    void Set(const std::string& name, double value, Clock::time_point now);
    void Voltage(double volts, Clock::time_point now);
    void Load(double volts, Clock::time_point now);
    // One event, taken by the module.
    void Event(Clock::time_point now);
    // The clock started or paused: while it runs, time passes as its events.
    void ClockRunning(bool running, Clock::time_point now);
    // A comment line, for what a scenario cannot do (a reload).
    void Note(const std::string& text, Clock::time_point now);

private:
    void Line(std::string line, Clock::time_point now);
    void WaitsUntil(Clock::time_point now);
    void FlushEvents();

    bool recording_ = false;
    std::vector<std::string> lines_;
    int pendingEvents_ = 0;
    bool clockRunning_ = false;
    Clock::time_point last_{};
};

// A name as a scenario writes it: bare when it is one word, else quoted.
std::string ScenarioName(const std::string& name);
// Always quoted, \" and \\ inside.
std::string ScenarioQuoted(const std::string& text);
// A number that reads back as the same double.
std::string ScenarioNumber(double v);

}  // namespace host::live
