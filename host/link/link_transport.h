// How a connection of the link server reaches its client: the standard or a
// named pipe, TCP on either loopback, or, for requests alone, the in-process
// link's sendRequest. Every part of the server, the traffic decoder and the
// tests name connections by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace host {

enum class LinkTransport : uint32_t {
    Pipe = 1,
    Tcp4 = 2,
    Tcp6 = 3,
    InProcess = 4,  // requests only: taken through the in-process link's sendRequest
};

// "pipe", "tcp4", "tcp6", "in-process"; "unknown" for any other value.
constexpr const char* TransportName(LinkTransport transport) noexcept {
    switch (transport) {
    case LinkTransport::Pipe: return "pipe";
    case LinkTransport::Tcp4: return "tcp4";
    case LinkTransport::Tcp6: return "tcp6";
    case LinkTransport::InProcess: return "in-process";
    }
    return "unknown";
}

// Where a connection's messages go once the in-process link has taken it
// over, in place of its transport. Called from any thread.
using DeliverySink = std::function<void(size_t connection, std::vector<uint8_t> message)>;

}  // namespace host
