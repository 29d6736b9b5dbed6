// Counts of a case: its CI figure, or its soak figure when the environment
// of the run has RELIABILITY_SOAK=1 (see tests/reliability/CMakeLists.txt).
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

inline bool SoakRun() {
    const char* value = std::getenv("RELIABILITY_SOAK");
    return value != nullptr && std::string(value) == "1";
}

template <typename T>
T CiOrSoak(T ci, T soak) {
    return SoakRun() ? soak : ci;
}

}  // namespace test_support
