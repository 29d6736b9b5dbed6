// One record on the link as the server takes it in or lets it go: a request
// framed from a connection's stream or taken through the in-process link, or
// a message of the host's on its way to a connection (over its transport, or
// to the in-process link once attached). A script's own writes are bytes, not
// records, and pass no tap. `data` is valid only during the tap's call.
#pragma once

#include "link_transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace host {

enum class TrafficDirection : uint32_t {
    FromClient = 1,  // a request
    ToClient = 2,    // a message
};

struct LinkTraffic {
    std::chrono::steady_clock::time_point at{};
    size_t connection = 0;
    LinkTransport via = LinkTransport::Pipe;
    TrafficDirection direction = TrafficDirection::FromClient;
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Not a record: a length prefix the server refuses (RefuseLength), as the
    // bytes from it to the end of what had arrived. The last of its
    // connection, which the server closes.
    bool refusedLength = false;
};

// Called once per record, on the thread that handles it (the I/O thread, the
// module's thread for an in-process request, the caller of Tick or Send),
// with no lock of the server's held: a request before it is recorded, a
// message before it is written or delivered, so whatever the record causes
// comes after its call. It must not call back into the server.
using TrafficTap = std::function<void(const LinkTraffic&)>;

}  // namespace host
