// The scenario parser: a table of lines it takes, with the step each gives,
// and a table of mistakes, with the line, column and message of each.
#include "scenario.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>

namespace {

using host::workbench::ParseScenario;
using host::workbench::Scenario;
using host::workbench::ScenarioError;
using host::workbench::Step;

// A step as one line of text, only the fields its kind uses (and any other
// field that is not at its default, so that a stray value shows).
std::string Summary(const Step& s) {
    // StepName gives the three expect kinds the same word, so the lines below add what is
    // expected; otherwise two of them with like fields would read the same.
    std::string out = host::workbench::StepName(s.kind);
    if (s.kind == host::workbench::StepKind::ExpectVoltage) out += " voltage";
    if (s.kind == host::workbench::StepKind::ExpectVariable) out += " variable";
    if (s.kind == host::workbench::StepKind::ExpectText) out += " text";
    // The column is that of the name's first character, or of its opening quote, counted from 1:
    // in set "Battery Charger" it is 5. A column without a name still shows.
    if (!s.name.empty() || s.nameColumn) out += " name=" + s.name + "@" + std::to_string(s.nameColumn);
    // A value of zero is left out, as are a zero count and duration below, so wait 0ms reads as
    // plain "wait". The %g format drops trailing zeros: 24.0 prints as 24.
    if (s.value != 0.0 || std::isnan(s.value)) {
        char v[32];
        std::snprintf(v, sizeof v, "%g", s.value);
        out += std::string(" value=") + v;
    }
    if (!s.text.empty()) out += " text=" + s.text;
    // Tested for being set, not for being zero, so a click at 0,0 would still show.
    if (s.at) out += " at=" + std::to_string(s.at->x) + "," + std::to_string(s.at->y);
    if (s.count) out += " count=" + std::to_string(s.count);
    if (s.duration.count()) out += " ms=" + std::to_string(s.duration.count());
    return out;
}

// A case is known by its text, with every character but letters, digits
// and a few marks shown as '_', so that the name is safe for CTest.
std::string Printable(const char* text) {
    std::string out;
    // The cast matters: isalnum is undefined for negative values other than EOF, and bytes such as
    // the \xEF of the byte order mark are negative where char is signed. strchr would also match
    // the terminating zero, but the loop stops before it. Example: voltage "12" becomes voltage
    // _12_.
    for (const char* p = text; *p; ++p) out.push_back(std::isalnum(static_cast<unsigned char>(*p)) || std::strchr(".-+ ", *p) ? *p : '_');
    return out.empty() ? "(empty)" : out;
}

// The text may hold several steps, but only the last is compared; the lines before it serve to
// move the line number or to set up an order.
struct GoodCase {
    const char* text;
    const char* summary;  // of the last step
    const char* source;   // of the last step
    int line;             // of the last step
};
void PrintTo(const GoodCase& c, std::ostream* os) { *os << Printable(c.text); }

class GoodScenario : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodScenario, GivesTheStep) {
    const GoodCase& c = GetParam();
    ScenarioError error;
    auto scenario = ParseScenario(c.text, &error);
    // ASSERT here and on the next line, since reading an empty scenario or calling back() on an
    // empty list is undefined.
    ASSERT_TRUE(scenario) << c.text << "\n" << error.line << ":" << error.column << ": " << error.message;
    ASSERT_FALSE(scenario->steps.empty());
    const Step& last = scenario->steps.back();
    EXPECT_EQ(Summary(last), c.summary);
    // The source is the step as written, quotes and tabs included, but without its indent,
    // trailing comment and line end: the second case gives "voltage -2".
    EXPECT_EQ(last.source, c.source);
    EXPECT_EQ(last.line, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    ScenarioParser, GoodScenario,
    ::testing::Values(
        GoodCase{"voltage 23.5", "voltage value=23.5", "voltage 23.5", 1},
        GoodCase{"  voltage -2   # below the scale\n", "voltage value=-2", "voltage -2", 1},
        GoodCase{"\xEF\xBB\xBFvoltage .5\r\n", "voltage value=0.5", "voltage .5", 1},
        GoodCase{"load 0.01", "load value=0.01", "load 0.01", 1},
        GoodCase{"set BatteryCharger 0.5", "set name=BatteryCharger@5 value=0.5", "set BatteryCharger 0.5", 1},
        GoodCase{"set \"Battery Charger\"\tnan", "set name=Battery Charger@5 value=nan",
                 "set \"Battery Charger\"\tnan", 1},
        GoodCase{"# a comment\n\nstart", "start", "start", 3},
        GoodCase{"click charger", "click name=charger@7", "click charger", 1},
        GoodCase{"click \"digital meter\" 10 -3", "click name=digital meter@7 at=10,-3",
                 "click \"digital meter\" 10 -3", 1},
        GoodCase{"events 72", "events count=72", "events 72", 1},
        GoodCase{"events 100000", "events count=100000", "events 100000", 1},
        GoodCase{"wait 200ms", "wait ms=200", "wait 200ms", 1},
        GoodCase{"wait 1.5s", "wait ms=1500", "wait 1.5s", 1},
        GoodCase{"wait 60s", "wait ms=60000", "wait 60s", 1},
        GoodCase{"wait 0ms", "wait", "wait 0ms", 1},
        GoodCase{"update", "update", "update", 1},
        GoodCase{"update meter#now", "update name=meter@8", "update meter", 1},
        GoodCase{"render \"The \\\"needle\\\" at 24 V, \\\\ # kept\"",
                 "render text=The \"needle\" at 24 V, \\ # kept", "render \"The \\\"needle\\\" at 24 V, \\\\ # kept\"", 1},
        GoodCase{"render \"\"", "render", "render \"\"", 1},
        GoodCase{"expect voltage 24", "expect voltage value=24", "expect voltage 24", 1},
        GoodCase{"expect variable BatteryCharger nan", "expect variable name=BatteryCharger@17 value=nan",
                 "expect variable BatteryCharger nan", 1},
        GoodCase{"expect text \"digital meter\" \"24.00V\"", "expect text name=digital meter@13 text=24.00V",
                 "expect text \"digital meter\" \"24.00V\"", 1},
        GoodCase{"voltage 22\nset BatteryCharger 1\nstart\nclick charger", "click name=charger@7",
                 "click charger", 4}));

struct BadCase {
    const char* text;
    int line;
    int column;
    const char* message;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << Printable(c.text); }

class BadScenario : public ::testing::TestWithParam<BadCase> {};

// Line, column and the complete message are compared, so a message reworded in the parser must be
// changed in the table too.
TEST_P(BadScenario, SaysWhereAndWhatWasExpected) {
    const BadCase& c = GetParam();
    ScenarioError error;
    EXPECT_FALSE(ParseScenario(c.text, &error)) << c.text;
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.column, c.column);
    EXPECT_EQ(error.message, c.message);
}

// Must match the parser's list word for word and in order. The table below spells the same list
// out in full, so a new step means changing both.
constexpr const char* kSteps = "voltage, load, set, start, click, events, wait, update, render or expect";

INSTANTIATE_TEST_SUITE_P(
    ScenarioParser, BadScenario,
    ::testing::Values(
        BadCase{"", 1, 1, "expected at least one step: voltage, load, set, start, click, events, wait, update, render or expect"},
        BadCase{"# nothing but this\n", 2, 1, "expected at least one step: voltage, load, set, start, click, events, wait, update, render or expect"},
        BadCase{"   volt 12", 1, 4, "expected a step: voltage, load, set, start, click, events, wait, update, render or expect"},
        BadCase{"\"voltage\" 12", 1, 1, "expected a step: voltage, load, set, start, click, events, wait, update, render or expect"},
        BadCase{"voltage", 1, 8, "expected the battery voltage in volts"},
        BadCase{"voltage   # later", 1, 8, "expected the battery voltage in volts"},
        BadCase{"voltage twelve", 1, 9, "expected the battery voltage in volts"},
        BadCase{"voltage 12V", 1, 9, "expected the battery voltage in volts"},
        BadCase{"voltage inf", 1, 9, "expected the battery voltage in volts"},
        BadCase{"voltage nan", 1, 9, "expected the battery voltage in volts"},
        BadCase{"voltage \"12\"", 1, 9, "expected the battery voltage in volts"},
        BadCase{"voltage 12 V", 1, 12, "expected the end of the step"},
        BadCase{"load", 1, 5, "expected the volts the battery loses per event"},
        BadCase{"set BatteryCharger", 1, 19, "expected the variable's value, a number or nan"},
        BadCase{"set BatteryCharger NaN", 1, 20, "expected the variable's value, a number or nan"},
        BadCase{"set \"\" 1", 1, 5, "expected the name of a named variable, not an empty name"},
        BadCase{"start now", 1, 7, "expected the end of the step"},
        BadCase{"click", 1, 6, "expected the name of a gauge"},
        BadCase{"click charger 10", 1, 17, "expected the click's y after its x"},
        BadCase{"click charger 1.5 2", 1, 15, "expected the click's x, a whole number of gauge pixels"},
        BadCase{"click charger 1 2 3", 1, 19, "expected the end of the step"},
        BadCase{"events", 1, 7, "expected a number of \"1sec\" events from 1 to 100000"},
        BadCase{"events 0", 1, 8, "expected a number of \"1sec\" events from 1 to 100000"},
        BadCase{"events 100001", 1, 8, "expected a number of \"1sec\" events from 1 to 100000"},
        BadCase{"events 3.5", 1, 8, "expected a number of \"1sec\" events from 1 to 100000"},
        BadCase{"wait", 1, 5, "expected a duration such as 200ms or 2s"},
        BadCase{"wait 200", 1, 6, "expected a duration such as 200ms or 2s"},
        BadCase{"wait ms", 1, 6, "expected a duration such as 200ms or 2s"},
        BadCase{"wait -1ms", 1, 6, "expected a duration such as 200ms or 2s"},
        BadCase{"wait 61s", 1, 6, "expected a duration of at most 60s"},
        BadCase{"update meter now", 1, 14, "expected the end of the step"},
        BadCase{"render", 1, 7, "expected a caption in double quotes"},
        BadCase{"render caption", 1, 8, "expected a caption in double quotes"},
        BadCase{"render \"open", 1, 13, "expected '\"' to close the text opened at column 8"},
        BadCase{"render \"a\\qb\"", 1, 10, "expected \\\" or \\\\ (a backslash starts one of these two)"},
        BadCase{"render \"a\"b", 1, 11, "expected a blank after the closing '\"'"},
        BadCase{"click char\"ger\"", 1, 11, "expected a blank before the opening '\"'"},
        BadCase{"expect", 1, 7, "expected voltage, variable or text after expect"},
        BadCase{"expect current 3", 1, 8, "expected voltage, variable or text after expect"},
        BadCase{"expect text \"digital meter\" 24.00V", 1, 29, "expected the text in double quotes"},
        BadCase{"expect variable BatteryCharger", 1, 31, "expected the variable's value, a number or nan"},
        BadCase{"voltage 1\r\nevents x\r\n", 2, 8, "expected a number of \"1sec\" events from 1 to 100000"},
        BadCase{"voltage 1\n\n  click charger\nstart\n", 3, 3,
                "expected voltage, load or set before start (the module starts at line 4)"},
        BadCase{"start\nvoltage 1\n start", 3, 2, "expected one start at most (the module starts at line 1)"}));

// First the message must equal kSteps, then one sample for each of its ten words must parse, so
// the list names no word that the parser refuses. The samples are written out apart from kSteps,
// so a new step needs one here too. They pass a null error pointer, which the parser has to
// accept.
TEST(ScenarioParser, StepListInMessagesNamesEveryStep) {
    ScenarioError error;
    EXPECT_FALSE(ParseScenario("frobnicate", &error));
    EXPECT_EQ(error.message, std::string("expected a step: ") + kSteps);
    for (const char* word : {"voltage 1", "load 1", "set a 1", "start", "click a", "events 1", "wait 1s", "update",
                             "render \"a\"", "expect voltage 1"})
        EXPECT_TRUE(ParseScenario(word, nullptr)) << word;
}

TEST(ScenarioParser, ErrorIsFileLineColumnMessage) {
    // The braces fill ScenarioError in the order line, column, message.
    EXPECT_EQ(host::workbench::FormatScenarioError("examples/a.scenario", {3, 8, "expected a caption"}),
              "examples/a.scenario:3:8: expected a caption");
}

TEST(ScenarioParser, KeepsEveryStepInOrder) {
    auto scenario = ParseScenario("voltage 22\n# on\nclick charger\nevents 40\nrender \"24 V\"\n", nullptr);
    ASSERT_TRUE(scenario);
    ASSERT_EQ(scenario->steps.size(), 4u);
    EXPECT_EQ(scenario->steps[0].line, 1);
    EXPECT_EQ(scenario->steps[1].line, 3);
    EXPECT_EQ(scenario->steps[2].line, 4);
    EXPECT_EQ(scenario->steps[3].line, 5);
    EXPECT_EQ(Summary(scenario->steps[3]), "render text=24 V");
}

}  // namespace
