// The recorder's scenarios: what a run of page actions writes, and that the
// workbench's parser takes it as written.
#include "scenario_recorder.h"

#include "scenario.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using host::live::RecordedState;
using host::live::ScenarioRecorder;
using std::chrono::milliseconds;

TEST(ScenarioRecorder, WritesTheStartTheActionsAndTheEndState) {
    ScenarioRecorder r;
    const auto t0 = ScenarioRecorder::Clock::time_point{} + std::chrono::hours(1);
    RecordedState begin{12.15, 0.01, {{"BatteryCharger", 1}, {"my light", std::nan("")}}, {}};
    r.Click("charger", 3, 4, t0 - milliseconds(5));  // before the recording: not written
    r.Begin(begin, t0);
    r.Click("charger", 25, 12, t0 + milliseconds(4));       // too soon for a wait
    r.Event(t0 + milliseconds(1504));                          // a wait, then the event
    r.Event(t0 + milliseconds(1505));                          // a neighbour: one events line
    r.Set("my light", 0.1, t0 + milliseconds(1506));
    r.ClockRunning(true, t0 + milliseconds(1506));
    for (int i = 1; i <= 3; ++i) r.Event(t0 + milliseconds(1506 + 1000 * i));  // the clock's: no waits
    r.ClockRunning(false, t0 + milliseconds(5000));
    r.Voltage(20.5, t0 + milliseconds(65000 + 5000 + 20));  // more than the longest wait
    r.Load(0.2, t0 + milliseconds(70020));
    r.Note("the module was reloaded here", t0 + milliseconds(70020));
    RecordedState end{20.5, 0.2, {{"BatteryCharger", 0}}, {{"digital meter", "20.50V"}}};
    const std::string scenario = r.End(end, t0 + milliseconds(70020));
    EXPECT_FALSE(r.Recording());
    EXPECT_EQ(scenario,
              "# Recorded by simhost live: the state when the recording began, then the page's actions.\n"
              "voltage 12.15\n"
              "load 0.01\n"
              "set BatteryCharger 1\n"
              "set \"my light\" nan\n"
              "start\n"
              "update\n"
              "click charger 25 12\n"
              "wait 1500ms\n"
              "events 2\n"
              "set \"my light\" 0.1\n"
              "events 3\n"
              "wait 60000ms\n"
              "wait 5020ms\n"
              "voltage 20.5\n"
              "load 0.2\n"
              "# the module was reloaded here\n"
              "# the state the recording ended with\n"
              "expect voltage 20.5\n"
              "expect variable BatteryCharger 0\n"
              "expect text \"digital meter\" \"20.50V\"\n"
              "render \"end of the recording\"\n");
    host::workbench::ScenarioError error;
    EXPECT_TRUE(host::workbench::ParseScenario(scenario, &error)) << error.line << ": " << error.message;
}

TEST(ScenarioRecorder, NumbersReadBackAsTheSameDouble) {
    for (double v : {12.15, 12.0 + 0.05 + 0.05 + 0.05, 1.0 / 3.0, -0.0, 1e-300, 24.0})
        EXPECT_EQ(std::strtod(host::live::ScenarioNumber(v).c_str(), nullptr), v) << host::live::ScenarioNumber(v);
    EXPECT_EQ(host::live::ScenarioNumber(12.15), "12.15");
    EXPECT_EQ(host::live::ScenarioNumber(std::nan("")), "nan");
    EXPECT_EQ(host::live::ScenarioQuoted("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
}

}  // namespace
