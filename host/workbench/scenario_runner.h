// Runs a scenario against a gauge module in the stand-in host: the panel
// system, the link server on the standard pipe and TCP (no clock of its own:
// the scenario's events are the clock) and the in-process side. This thread
// is the host's main loop; the module is entered only from here.
//
// What it prints, to `out`: one line per step (its line in the file and what
// it did), under it the panel-service calls the module made during the step
// and the link records it sent and received (decoded, over whichever link
// carried them); then where the pictures went. Mistakes that only the loaded module reveals
// (a gauge it does not have, a click on a gauge without an active area) go to
// `err` as FILE:LINE:COLUMN: expected ..., before the module starts. A
// failed expectation is reported and the run goes on; it makes the result 1.
//
// Output files, in the out folder (made if missing): NN.png for the NN-th
// render step (01, 02, ...) and sheet.png, the contact sheet of them all.
#pragma once

#include "scenario.h"

#include <cstdio>
#include <string>
#include <vector>

namespace host::workbench {

struct RunOptions {
    std::wstring modulePath;
    std::string scenarioName;  // the file as given, for messages
    std::string outDir;
    int columns = 4;           // of the contact sheet
};

// What the run left behind, for its callers and tests.
struct RunResult {
    int exitCode = 0;  // 0 done, 1 a failure of the run or of an expectation, 2 a mistake in the scenario
    std::vector<std::string> pictures;  // in render order
    std::string sheet;                  // empty without render steps
    int failedExpectations = 0;
};

RunResult RunScenario(const Scenario& scenario, const RunOptions& options, std::FILE* out, std::FILE* err);

}  // namespace host::workbench
