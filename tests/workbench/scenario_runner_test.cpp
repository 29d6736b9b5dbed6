// The scenario runner with the real module in the stand-in host: mistakes
// that only the module's gauges reveal, a failed expectation that does not
// stop the run, steps before an explicit start, where a click lands, and the
// link records printed under the step that made them.
// Each case is a scenario, the exit code it gives and lines that must (and
// must not) be in what it prints.
#include "scenario_runner.h"

#include "case_name.h"
#include "module_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using test_support::CaseName;

namespace wb = host::workbench;

// Reads the runner's output from the start. C requires a repositioning such as rewind between
// writing to a stream and reading from it. Exactly the n bytes that fread reports are appended, so
// a short last block brings in nothing of the block before. The stream stays open for the caller
// to close.
std::string ReadBack(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
    return text;
}

struct RunOutput {
    wb::RunResult result;
    std::string out;
    std::string err;
};

// Runs the text against the module, with two temporary files as the output and error streams so
// that both can be compared afterwards. The checks are EXPECT with an early return because gtest's
// ASSERT macros return without a value and do not compile in a function that returns one. Removing
// outDir is left to the caller.
RunOutput RunText(const std::string& text, const std::string& outDir) {
    wb::ScenarioError error;
    auto scenario = wb::ParseScenario(text, &error);
    EXPECT_TRUE(scenario) << error.line << ":" << error.column << ": " << error.message;
    if (!scenario) return {};
    wb::RunOptions options;
    options.modulePath = test_support::ModuleBesideThisProgram();
    // The name appears in what is printed, so expected lines such as "test.scenario:2:7: ..." and
    // "scenario test.scenario" depend on it.
    options.scenarioName = "test.scenario";
    options.outDir = outDir;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_TRUE(out && err);
    if (!out || !err) return {};
    RunOutput run;
    run.result = wb::RunScenario(*scenario, options, out, err);
    run.out = ReadBack(out);
    run.err = ReadBack(err);
    std::fclose(out);
    std::fclose(err);
    return run;
}

// An empty inOut or inErr checks nothing, and the order of their lines is not checked. notInOut is
// searched for anywhere, not as a whole line, and must not be null because the test reads its
// first character.
struct RunnerCase {
    const char* name;
    const char* scenario;
    int exitCode;
    std::vector<const char*> inOut;  // each a whole line of the printed steps
    std::vector<const char*> inErr;
    const char* notInOut;            // empty: nothing checked
};

void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.name; }

// The path is fixed, so it is cleared before the run as well as after: a run killed before
// TearDown leaves its files behind, and they must not pass for those of the next one.
class ScenarioRunnerTest : public ::testing::TestWithParam<RunnerCase> {
protected:
    void SetUp() override {
        outDir_ = (std::filesystem::temp_directory_path() / "workbench-runner-test").string();
        std::filesystem::remove_all(outDir_);
    }
    void TearDown() override { std::filesystem::remove_all(outDir_); }
    std::string outDir_;
};

bool HasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_P(ScenarioRunnerTest, ExitCodeAndReport) {
    const RunnerCase& c = GetParam();
    RunOutput run = RunText(c.scenario, outDir_);
    EXPECT_EQ(run.result.exitCode, c.exitCode) << run.out << run.err;
    for (const char* line : c.inOut) EXPECT_TRUE(HasLine(run.out, line)) << "missing: " << line << "\n" << run.out;
    for (const char* line : c.inErr) EXPECT_TRUE(HasLine(run.err, line)) << "missing: " << line << "\n" << run.err;
    // An empty string is found at position 0 of any text, so without this guard each case that
    // leaves notInOut empty would fail.
    if (*c.notInOut) {
        EXPECT_EQ(run.out.find(c.notInOut), std::string::npos) << run.out;
    }
}

// Exit code 2 goes with a scenario that asks for something the module's gauges lack, and notInOut
// then checks that the first step was not printed; 1 goes with failed expectations, 0 with none.
// In the last case the charger adds 0.05 V per event: 30 events take 20 V to 21.5 V, and the reads
// show 20 to 21.45 because the thirtieth comes before the last rise. The second click switches it
// off, and two events at load 1 take 21.5 V down to 19.5 V.
INSTANTIATE_TEST_SUITE_P(
    ScenarioRunner, ScenarioRunnerTest,
    ::testing::Values(
        RunnerCase{"GaugeTheModuleLacks", "voltage 20\nclick switch\n", 2, {},
                   {"test.scenario:2:7: expected a gauge of the module: \"charger\", \"meter\" or \"digital meter\""},
                   "start"},
        RunnerCase{"DefaultClickOnAGaugeWithoutActiveArea", "update\nclick   meter\n", 2, {},
                   {"test.scenario:2:9: expected a gauge with an active mouse area, or X Y after the name "
                    "(\"meter\" has no active area to click by default)"},
                   "line 1"},
        RunnerCase{"TextExpectedOfAGaugeWithoutText", "expect text charger \"CHG\"\n", 2, {},
                   {"test.scenario:1:13: expected a gauge with a text element (\"charger\" has none)"},
                   "line 1"},
        RunnerCase{"FailedExpectationReportedAndTheRunGoesOn",
                   "expect voltage 5\nexpect text \"digital meter\" \"12.00V\"\n", 1,
                   {"    FAILED: expected battery 5 V, found 12 V", "line 2: expect text \"digital meter\" \"12.00V\"",
                    "    ok: digital meter shows \"12.00V\""},
                   {"simhost scenario: 1 expectation failed"}, ""},
        // A NaN on either side matches nothing but a NaN.
        RunnerCase{"NanMatchesOnlyNan",
                   "set BatteryCharger 0\nset Other nan\nexpect variable BatteryCharger nan\n"
                   "expect variable Other 0\nexpect variable Other nan\n",
                   1,
                   {"    FAILED: expected \"BatteryCharger\" = nan, found 0",
                    "    FAILED: expected \"Other\" = 0, found nan", "    ok: \"Other\" = nan"},
                   {"simhost scenario: 2 expectations failed"}, ""},
        RunnerCase{"VariableThatDoesNotExistIsNotZero", "expect variable NoSuchVariable 0\n", 1,
                   {"    FAILED: expected \"NoSuchVariable\" = 0, found no such variable"},
                   {"simhost scenario: 1 expectation failed"}, ""},
        RunnerCase{"ClickLandsAtTheActiveAreaCentreOrWhereGiven",
                   "click charger\nclick charger 49 24\nclick charger 50 12\nclick meter 151 151\n", 0,
                   {"line 1: click charger", "    panel: WriteNamedVariable(1 \"BatteryCharger\") <- 1",
                    "    at (25, 12): the handler returned 0", "    at (49, 24): the handler returned 0",
                    "    at (50, 12): no active area holds that point",
                    "    at (151, 151): no active area holds that point"},
                   {}, ""},
        RunnerCase{"VariableHeldAtStartUpIsWhatTheModuleReads",
                   "set BatteryCharger 1\nstart\nclick charger\nexpect variable BatteryCharger 0\n", 0,
                   {"    \"BatteryCharger\" = 1, a new variable", "line 2: start",
                    "    panel: FindNamedVariable(\"BatteryCharger\") -> id 1",
                    "    panel: ReadNamedVariable(1 \"BatteryCharger\") -> 1",
                    "    panel: WriteNamedVariable(1 \"BatteryCharger\") <- 0", "    ok: \"BatteryCharger\" = 0"},
                   {}, "AddNamedVariable"},
        RunnerCase{"EventsWaitForTheModuleOneByOne",
                   "voltage 20\nclick charger\nevents 30\nexpect voltage 21.5\nload 1\nupdate\nclick charger\n"
                   "events 2\nexpect voltage 19.5\n",
                   0,
                   {"    panel: RefreshVariable(752) -> 20 .. 21.45 (30 calls)", "    battery 20 V -> 21.5 V",
                    "    ok: battery 21.5 V", "    battery 21.5 V -> 19.5 V", "    ok: battery 19.5 V"},
                   {}, ""}),
    CaseName<RunnerCase>);

// The link lines printed under each step (the step's own line first, then
// its "    link: " lines without that prefix), in order.
std::vector<std::pair<std::string, std::vector<std::string>>> LinkLinesByStep(const std::string& out) {
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;
    const std::string prefix = "    link: ";
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        // A last line without a newline ends with the text; at then becomes out.size() + 1, which
        // still stops the loop. A final newline adds no empty step.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        // rfind with position 0 is a starts-with test. A line without the four-space indent opens
        // a new step; indented lines that are not link lines, such as "    ok: ...", are skipped.
        // Only the prefix is cut, so the two extra blanks before the members of a folded group
        // stay in the text.
        if (line.rfind("    ", 0) != 0) steps.push_back({line, {}});
        else if (line.rfind(prefix, 0) == 0 && !steps.empty()) steps.back().second.push_back(line.substr(prefix.size()));
    }
    return steps;
}

// The list of steps is matched whole, so an extra, missing or misplaced link line fails. The Open
// and its reply are matched in parts because the module's full path differs between machines.
// Sequence numbers run on: 1 to 3 at the start, 4 and 5 for the two events, which raise the 12 V
// battery to 12.05 and 12.1.
TEST(ScenarioRunnerTranscript, LinkRecordsOfEachStep) {
    using ::testing::AllOf;
    using ::testing::ElementsAre;
    using ::testing::EndsWith;
    using ::testing::HasSubstr;
    using ::testing::IsEmpty;
    using ::testing::Pair;
    using ::testing::StartsWith;
    const std::string dir = (std::filesystem::temp_directory_path() / "workbench-runner-transcript").string();
    std::filesystem::remove_all(dir);
    RunOutput run = RunText("click charger\nevents 2\n", dir);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(run.result.exitCode, 0) << run.out << run.err;

    // The open over the pipe and its reply, then the handler's requests over
    // the in-process link once attached; the click sends nothing; each
    // event and the voltage the module answers it with, as a folded group.
    EXPECT_THAT(
        LinkLinesByStep(run.out),
        ElementsAre(
            Pair(StartsWith("scenario test.scenario"), IsEmpty()),
            Pair("start (no start line: the module starts before the first step)",
                 ElementsAre(AllOf(StartsWith("pipe, sent Open seq 1 applicationName \""),
                                   HasSubstr("BatteryChargerGauges.dll\""),
                                   EndsWith("\" fixedWords [0, 0x48535400, 4, 0, 0, 0]")),
                             AllOf(StartsWith("pipe, received OpenReply requestSequence 1 applicationName \""),
                                   HasSubstr("BatteryChargerGauges.dll\""),
                                   EndsWith("\" protocolVersion 26 reserved [0, 0, 0, 0, 0, 0] linkId 0x101 "
                                            "connectionIndex 0")),
                             "in-process, sent SubscribeEvent seq 2 eventId 65 eventName \"1sec\"",
                             "in-process, sent DefineDatum seq 3 definitionId 128 datumName \"ELECTRICAL BATTERY "
                             "VOLTAGE\" unitName \"Volts\" dataType 4 (float64) epsilon 0 datumId 0xFFFFFFFF "
                             "(unassigned)")),
            Pair("line 1: click charger", IsEmpty()),
            Pair("line 2: events 2",
                 ElementsAre("2 times, these 2 in turn:",
                             "  in-process, received EventMessage groupId 0xFFFFFFFF (none) eventId 65 data 1 .. 2",
                             "  in-process, sent SetObjectData seq 4 .. 5 definitionId 128 objectId 0 flags 0 "
                             "elementCount 1 elementSize 8 data 12.05 .. 12.1")),
            Pair("stop", IsEmpty()), Pair("no render step: no pictures", IsEmpty())))
        << run.out;
}

TEST(ScenarioRunnerFiles, OnePicturePerRenderAndASheet) {
    const std::string dir = (std::filesystem::temp_directory_path() / "workbench-runner-files").string();
    std::filesystem::remove_all(dir);
    RunOutput run = RunText("render \"first\"\nclick charger\nrender \"second\"\n", dir);
    EXPECT_EQ(run.result.exitCode, 0) << run.out << run.err;
    // Compared as strings, not as paths, so the runner has to join directory and file name with
    // '/' on each platform.
    EXPECT_EQ(run.result.pictures, (std::vector<std::string>{dir + "/01.png", dir + "/02.png"}));
    EXPECT_EQ(run.result.sheet, dir + "/sheet.png");
    for (const std::string& path : run.result.pictures) EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    EXPECT_TRUE(std::filesystem::is_regular_file(run.result.sheet));
    EXPECT_FALSE(std::filesystem::exists(dir + "/03.png"));
    std::filesystem::remove_all(dir);

    // Without a render step, no picture and no sheet.
    run = RunText("click charger\n", dir);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_TRUE(run.result.pictures.empty());
    EXPECT_TRUE(run.result.sheet.empty());
    EXPECT_TRUE(HasLine(run.out, "no render step: no pictures")) << run.out;
    std::filesystem::remove_all(dir);
}

}  // namespace
