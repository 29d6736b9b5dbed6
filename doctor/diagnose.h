// The connection doctor's run: why does a SimLink client connect, or not? It
// runs the client's own configuration reading and open sequence (ClientOpen
// with an observer, not a copy of them) for one configuration index, waits a
// bounded time for the answer to the opening request, closes the client
// again, and judges what it found (advice.h).
//
// Diagnose opens a real connection: like any open, it must not overlap
// another open or close in the same process.
#pragma once

#include "findings.h"

#include <chrono>
#include <cstdint>

namespace doctor {

// How long the doctor waits for the open reply after a connection was made.
inline constexpr std::chrono::milliseconds kOpenReplyWait{2000};

Report Diagnose(uint32_t index);

// The steps after the open: the open reply's finding for a connection that
// failed before its opening request went out, where each TCP attempt went
// (the name lookups), the verdicts and the advice. Diagnose ends with it; a
// test may give it a report that an OpenRecorder filled from reports of the
// test's own.
void Conclude(Report& report);

}  // namespace doctor
