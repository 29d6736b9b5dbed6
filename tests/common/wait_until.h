// A bounded wait for a condition: tests wait for what they assert, never for
// a fixed time.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>

namespace test_support {

// Polls until the condition holds; false when the bound passed first.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::Sleep(2);
    }
    return true;
}

}  // namespace test_support
