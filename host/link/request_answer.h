// An answer in the host's place (a replay of a recorded session): each
// request, once recorded, goes to it on the thread that handled it, with the
// connection's own linkId, and the messages it returns go to that
// connection in order. The host then sends no OpenReply of its own (its
// clock, if it runs, still sends events to subscribers). Like the traffic
// tap, it must not call back into the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace host {

using RequestAnswer = std::function<std::vector<std::vector<uint8_t>>(size_t connection, uint32_t linkId,
                                                                      const uint8_t* data, size_t size)>;

}  // namespace host
