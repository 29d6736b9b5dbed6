// A small chart of the battery voltage over the demo's run, drawn into an
// Image: one line of voltage against time, the 24 V ceiling, and the spans in
// which the charger was on shaded.
#pragma once

#include "image.h"

#include <vector>

namespace host {

struct VoltageSample {
    double seconds = 0.0;  // since the demo started
    double volts = 0.0;
    bool chargerOn = false;
};

Image PlotVoltage(const std::vector<VoltageSample>& samples, double ceilingVolts);

}  // namespace host
