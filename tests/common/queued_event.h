// Test-only: an event message put straight into a client's receive queue, as
// the channel would queue it, for dispatch cases that need no connection.
#pragma once

#include "client.h"
#include "message_queue.h"
#include "wire_server.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace test_support {

inline void QueueEvent(simlink::SimLinkClient& client, uint32_t id) {
    const std::vector<uint8_t> bytes = host::BuildEventMessage(id);
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    simlink::PushLocked(client.receiveQueue,
                        simlink::MakeMessage(data, static_cast<uint32_t>(bytes.size()), 1, 0));
}

}  // namespace test_support
