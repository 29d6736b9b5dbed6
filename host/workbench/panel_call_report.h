// The panel-service calls a module made, as lines for a person to read:
//
//   FindNamedVariable("BatteryCharger") -> id 0
//   ReadNamedVariable(1 "BatteryCharger") -> 0.5
//   WriteNamedVariable(1 "BatteryCharger") <- 1
//   RefreshVariable(752) -> 22 .. 22.45 (10 calls)
//
// A run of calls that differ only in their value folds into one line with the
// first and last value and the count. The report remembers the names that
// AddNamedVariable and FindNamedVariable gave ids to, across calls of
// Describe, so that later reads and writes show the name with the id.
#pragma once

#include "panel_call_log.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace host::workbench {

class PanelCallReport {
public:
    std::vector<std::string> Describe(const std::vector<PanelCall>& calls);

private:
    std::map<int32_t, std::string> names_;  // named-variable ids the module was given
};

}  // namespace host::workbench
