// What the lifecycle tests share: a fixture that checks, at the end of every
// case, that no client or channel object is left and that Windows Sockets
// was cleaned up; a recorder of dispatched messages; a message-only window
// that counts the owner notifications posted to it; and a bounded wait.
#pragma once

#include "channel.h"
#include "client.h"
#include "no_client_left.h"
#include "notify_window.h"
#include <simlink/simlink.h>
#include "wait_until.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace simlink::testing {

using test_support::WaitUntil;

class LifecycleTest : public ::testing::Test {
protected:
    void TearDown() override { test_support::ExpectNoClientLeft(); }
};

// One dispatched message, as the callback saw it.
struct Delivery {
    int callback;  // which of the recording callbacks ran
    void* context;
    uint32_t size;
    uint32_t kind;
    std::vector<uint8_t> bytes;
};

// The deliveries of every recording callback, in the order they ran.
inline std::vector<Delivery>& Deliveries() {
    static std::vector<Delivery> log;
    return log;
}

template <int Id>
void Record(const void* message, uint32_t size, void* context) {
    const auto* bytes = static_cast<const uint8_t*>(message);
    uint32_t kind = 0;
    ReadMessageKind(message, size, &kind);
    Deliveries().push_back({Id, context, size, kind, std::vector<uint8_t>(bytes, bytes + size)});
}

inline size_t CountKind(uint32_t kind) {
    size_t n = 0;
    for (const Delivery& d : Deliveries()) n += d.kind == kind ? 1 : 0;
    return n;
}

using test_support::NotifyWindow;

}  // namespace simlink::testing
