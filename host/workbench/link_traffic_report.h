// The link records a module sent and received, as lines for a person to read:
//
//   pipe, sent Open seq 1 applicationName "C:\gauges\BatteryChargerGauges.dll" fixedWords [0, 0x48535400, 4, 0, 0, 0]
//   in-process, sent SubscribeEvent seq 2 eventId 65 eventName "1sec"
//   in-process, received EventMessage groupId 0xFFFFFFFF (none) eventId 65 data 1 .. 20 (20 records)
//
// Fields are written with their names, in wire order; a record the decoder
// did not understand shows its type code, size, the reason and its first
// bytes. Runs fold as the panel calls do: neighbours that differ only in
// their sequence and their varying field (an event's tick, the data written)
// become one line with the first and last value and the count. A run of a
// repeated group of up to four records (an event, then the request the
// module answers it with) folds the same way, under one line that says how
// many times the group came, each of its lines indented below.
#pragma once

#include "record_decoder.h"

#include <string>
#include <vector>

namespace host::workbench {

std::vector<std::string> DescribeTraffic(const std::vector<DecodedRecord>& records);

}  // namespace host::workbench
