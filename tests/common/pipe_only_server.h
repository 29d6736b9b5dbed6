// The stand-in server as most client cases want it: the standard pipe only
// (no TCP listeners, nothing published) and no clock, so "1sec" comes only
// when the case ticks.
#pragma once

#include "link_server.h"

#include <chrono>

namespace test_support {

inline host::LinkServerOptions PipeOnlyServer() {
    host::LinkServerOptions options;
    options.tcp = false;
    options.tickInterval = std::chrono::milliseconds(0);
    return options;
}

}  // namespace test_support
