// The doctor's report for a person: the files, keys, settings, registry
// ports, attempts, why the sequence stopped, the result with the open reply,
// and what to try next.
#pragma once

#include "findings.h"

#include <string>

namespace doctor {

std::string FormatText(const Report& report);

}  // namespace doctor
