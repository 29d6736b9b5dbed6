// A workbench scenario: the steps a panel builder writes, one a line, that
// the workbench runs against a gauge module (see scenario_runner.h). This
// file holds the steps and the parser of the text format; it knows nothing
// of modules, so names of gauges are kept with their place in the file and
// checked once the module is loaded.
//
// The format, one step a line; `#` starts a comment outside quotes, blank
// lines are skipped, words are separated by blanks, a name with blanks is
// written in double quotes (\" and \\ inside):
//
//   voltage 22.5            the battery voltage, now
//   load 0.01               volts the battery loses at every "1sec" event
//   set NAME VALUE          a named variable, as another gauge would set it
//                           (VALUE a number or nan)
//   start                   the module's start routine; without this line it
//                           runs before the first step. Only voltage, load
//                           and set may come before it.
//   click GAUGE [X Y]       a click on the gauge, by default at the centre
//                           of its first active mouse area
//   events N                N "1sec" events, each taken by the module
//                           before the next is sent (1 to 100000)
//   wait 200ms              the host's main loop runs this long (ms or s,
//                           at most 60 s)
//   update [GAUGE]          the element callbacks of one gauge or of all
//   render "CAPTION"        update every gauge and draw the panel
//   expect voltage V        the battery voltage is V (to a millionth)
//   expect variable NAME V  the named variable is V (nan matches nan)
//   expect text GAUGE "T"   the gauge's first text element shows T
//
// Lines and columns count from 1; a column counts bytes, a tab as one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::workbench {

enum class StepKind {
    Voltage,
    Load,
    Set,
    Start,
    Click,
    Events,
    Wait,
    Update,
    Render,
    ExpectVoltage,
    ExpectVariable,
    ExpectText,
};

struct ClickPoint {
    int x = 0;
    int y = 0;
};

// One step. Which fields mean something depends on the kind (see the format
// above); the others keep their defaults.
struct Step {
    StepKind kind = StepKind::Start;
    int line = 0;
    std::string source;  // the step as written, without its comment and outer blanks
    double value = 0.0;  // Voltage, Load, Set, ExpectVoltage, ExpectVariable
    std::string name;    // the gauge (Click, Update, ExpectText) or the variable (Set, ExpectVariable)
    int nameColumn = 0;  // where `name` stands; 0 when it is not given (Update of all gauges)
    std::string text;    // Render: the caption; ExpectText: the text
    std::optional<ClickPoint> at;            // Click: empty for the centre of the active area
    int count = 0;                           // Events
    std::chrono::milliseconds duration{0};   // Wait
};

struct Scenario {
    std::vector<Step> steps;
};

// Where a scenario is wrong and what was expected there. `message` starts
// with "expected".
struct ScenarioError {
    int line = 0;
    int column = 0;
    std::string message;
};

// Parses a whole scenario. A byte order mark at the start and a carriage
// return at the end of a line are ignored. Empty, with *error filled, at the
// first mistake; a scenario without steps is a mistake.
std::optional<Scenario> ParseScenario(std::string_view text, ScenarioError* error);

// "FILE:LINE:COLUMN: MESSAGE".
std::string FormatScenarioError(const std::string& file, const ScenarioError& error);

const char* StepName(StepKind kind) noexcept;

}  // namespace host::workbench
