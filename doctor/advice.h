// The doctor's judgement: verdicts on the registry ports and the keys, the
// reason the sequence stopped, and what to try next, all drawn from the
// findings alone and worded to agree with what the client does with them.
#pragma once

#include "findings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace doctor {

// The port number that a TCP port text gives the client's name lookup when it
// is written in decimal digits alone (leading zeros allowed); none for any
// other text, and for 0 or a number above 65535.
std::optional<uint16_t> PortNumber(const std::wstring& text);
// True for text of decimal digits alone.
bool AllDigits(const std::wstring& text);

// Sets every port's verdict and every key's problem.
void Judge(Report& report);

// Why the decision list ended where it did, in words; empty while it has not run.
std::string StopText(const Report& report);

// Fills report.advice from the findings and verdicts (Judge first).
void Advise(Report& report);

// Every situation name that advice can carry.
std::vector<std::string> SituationNames();

}  // namespace doctor
