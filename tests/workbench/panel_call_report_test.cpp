// The report of panel-service calls: one line per call in the host's words,
// runs that differ only in their value folded, and names that earlier calls
// gave to ids shown with them.
#include "panel_call_report.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using host::PanelCall;
using host::PanelOp;

// For the operations that tie a name to an id; an id of 0 from a Find means the name was not
// found.
PanelCall Named(PanelOp op, const char* name, int32_t id) {
    PanelCall c;
    c.op = op;
    c.name = name;
    c.id = id;
    return c;
}

// For reads, writes and refreshes; neighbouring calls fold when operation and id agree and only
// the value differs.
PanelCall Valued(PanelOp op, int32_t id, double value) {
    PanelCall c;
    c.op = op;
    c.id = id;
    c.value = value;
    return c;
}

// The arguments are fixed, so the offset alone decides whether two of these calls fold.
PanelCall Unexpected(std::size_t offset) {
    PanelCall c;
    c.op = PanelOp::Unexpected;
    c.offset = offset;
    c.args = {1, 2, 0x30};
    return c;
}

// The root is a made-up number turned into a pointer so that it can be printed; it refers to no
// object. Calls built with the same root differ only in their result.
PanelCall Tree(PanelOp op, uintptr_t root, uint64_t result) {
    PanelCall c;
    c.op = op;
    c.address = reinterpret_cast<const void*>(root);
    c.args = {7, 0, 0};
    c.result = result;
    return c;
}

struct ReportCase {
    const char* name;  // the case's name
    const char* what;
    std::vector<PanelCall> calls;
    std::vector<std::string> lines;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.what; }

class PanelCallReportTable : public ::testing::TestWithParam<ReportCase> {};

TEST_P(PanelCallReportTable, DescribesTheCalls) {
    // A new report for each case, since it remembers names by id and would otherwise show one
    // case's names in another.
    host::workbench::PanelCallReport report;
    EXPECT_EQ(report.Describe(GetParam().calls), GetParam().lines) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    PanelCallReport, PanelCallReportTable,
    ::testing::Values(
        ReportCase{"BindsAVariable", "binding a variable: the name given to an id shows with it",
                   {Named(PanelOp::FindNamedVariable, "BatteryCharger", 0),
                    Named(PanelOp::AddNamedVariable, "BatteryCharger", 1),
                    Valued(PanelOp::ReadNamedVariable, 1, 0.0)},
                   {"FindNamedVariable(\"BatteryCharger\") -> id 0", "AddNamedVariable(\"BatteryCharger\") -> id 1",
                    "ReadNamedVariable(1 \"BatteryCharger\") -> 0"}},
        ReportCase{"FoldsARunOfRefreshes", "a run of refreshes folds to its first and last value",
                   {Valued(PanelOp::RefreshVariable, 752, 22.0), Valued(PanelOp::RefreshVariable, 752, 22.05),
                    Valued(PanelOp::RefreshVariable, 752, 22.1)},
                   {"RefreshVariable(752) -> 22 .. 22.1 (3 calls)"}},
        ReportCase{"ShowsARunOfOneValueOnce", "a run of one value shows it once",
                   {Valued(PanelOp::WriteNamedVariable, 7, 1.0), Valued(PanelOp::WriteNamedVariable, 7, 1.0)},
                   {"WriteNamedVariable(7) <- 1 (2 calls)"}},
        ReportCase{"OtherCallsBreakARun", "calls of other variables or operations break a run",
                   {Valued(PanelOp::RefreshVariable, 752, 22.0), Valued(PanelOp::WriteNamedVariable, 7, 1.0),
                    Valued(PanelOp::RefreshVariable, 752, 22.05), Valued(PanelOp::RefreshVariable, 753, 1.0)},
                   {"RefreshVariable(752) -> 22", "WriteNamedVariable(7) <- 1", "RefreshVariable(752) -> 22.05",
                    "RefreshVariable(753) -> 1"}},
        ReportCase{"ReadAndWriteStayApart", "a read and a write of one variable stay apart",
                   {Valued(PanelOp::ReadNamedVariable, 7, 0.5), Valued(PanelOp::WriteNamedVariable, 7, 1.0)},
                   {"ReadNamedVariable(7) -> 0.5", "WriteNamedVariable(7) <- 1"}},
        ReportCase{"UnservedSlot", "a slot the host does not serve, with its offset and arguments",
                   {Unexpected(8), Unexpected(8), Unexpected(16)},
                   {"unserved operation at byte 8 of the table (0x1, 0x2, 0x30) (2 calls)",
                    "unserved operation at byte 16 of the table (0x1, 0x2, 0x30)"}},
        ReportCase{"TreeRoutine", "a tree routine, with its root, arguments and result",
                   {Tree(PanelOp::TreeRoutine3, 0x1000, 5), Tree(PanelOp::TreeRoutine3, 0x1000, 6)},
                   {"TreeRoutine3(root 0x1000, 0x7, 0x0, 0x0) -> 0x5 .. 0x6 (2 calls)"}},
        ReportCase{"NothingCalled", "nothing called, nothing said", {}, {}}),
    test_support::CaseName<ReportCase>);

// Uses one report for several Describe calls, as names must outlast the batch of calls that gave
// them.
TEST(PanelCallReport, RemembersNamesFromEarlierSteps) {
    host::workbench::PanelCallReport report;
    // Called for its effect alone: it ties id 3 to the name expected in the next line.
    report.Describe({Named(PanelOp::FindNamedVariable, "BatteryCharger", 3)});
    EXPECT_EQ(report.Describe({Valued(PanelOp::WriteNamedVariable, 3, 0.0)}),
              std::vector<std::string>{"WriteNamedVariable(3 \"BatteryCharger\") <- 0"});
    // A Find that found nothing names no id.
    report.Describe({Named(PanelOp::FindNamedVariable, "Other", 0)});
    // Were the failed Find remembered, id 0 would now appear with "Other" beside it.
    EXPECT_EQ(report.Describe({Valued(PanelOp::ReadNamedVariable, 0, 0.0)}),
              std::vector<std::string>{"ReadNamedVariable(0) -> 0"});
}

}  // namespace
