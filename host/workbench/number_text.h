// How the workbench writes a number for people: six significant digits, so
// that the sums of 0.05 steps read 22.05, not 22.050000000000001.
#pragma once

#include <cstdio>
#include <string>

namespace host::workbench {

inline std::string NumberText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

}  // namespace host::workbench
