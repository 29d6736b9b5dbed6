#include "stop_condition.h"

#include "widen.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(50);

}  // namespace

StopCondition::StopCondition(int durationS, const std::string& stopFile)
    : hasDeadline_(durationS != 0),
      deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(durationS)),
      stopFile_(Widen(stopFile)),
      nextLook_(std::chrono::steady_clock::now()) {}

bool StopCondition::Due() {
    const auto now = std::chrono::steady_clock::now();
    if (hasDeadline_ && now >= deadline_) return true;
    if (stopFile_.empty() || now < nextLook_) return false;
    nextLook_ = now + kLookEvery;
    return ::GetFileAttributesW(stopFile_.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void StopCondition::Wait() {
    if (!hasDeadline_ && stopFile_.empty()) {
        char line[64];
        while (std::fgets(line, sizeof line, stdin) != nullptr && std::strncmp(line, "stop", 4) != 0) {
        }
        return;
    }
    while (!Due()) std::this_thread::sleep_for(kLookEvery);
}
