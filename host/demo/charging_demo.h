// The demo: the real gauge module in the stand-in host, charging the battery.
// The module connects over the standard pipe, attaches in process on the open
// reply, subscribes to "1sec" and defines the battery voltage; a click on the
// charger's active area switches it on, the host's clock sends "1sec" events
// and the voltage climbs 0.05 V a step to the 24 V ceiling; a second click
// switches the charger off and charging stops. One line per event, then a
// picture of the panel and a plot of the voltage.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace host {

struct DemoOptions {
    std::wstring modulePath;
    double startVolts = 22.0;
    int events = 72;        // "1sec" events in all
    int offAfter = -1;      // the second click comes after this event; -1: 8 events before the end
    std::chrono::milliseconds clock{100};  // time between two "1sec" events
    double load = 0.01;     // volts the battery loses per event (a drain the charger works against)
    std::string outDir = "out";
};

// Runs the demo, writing its lines to `out`; 0 on success, else 1 with the
// reason on stderr.
int RunChargingDemo(const DemoOptions& options, std::FILE* out);

}  // namespace host
