// Where the tap finds the real server for each client: the way the client
// itself does (a configuration index's settings, then the open sequence's
// decision list with its fallbacks, on the client's own configuration and
// stream code), or one pipe or TCP address given on the command line.
#pragma once

#include "tap_stream.h"

#include <cstdint>
#include <string>

namespace tap {

struct ServerTarget {
    enum class Kind { AsTheClient, Pipe, Tcp };
    Kind kind = Kind::AsTheClient;
    uint32_t configIndex = 0xFFFFFFFF;  // AsTheClient: as ClientOpen's index
    // Pipe: machine (empty: this one) and pipe name. Tcp: address and port.
    std::wstring address;
    std::wstring port;
    bool remote = false;  // addresses other than this machine's are allowed
};

// Whether an address names this machine: empty or "." for a pipe; for TCP
// "localhost", 127.0.0.0/8 or ::1.
bool IsLocalAddress(const std::wstring& address, bool pipe);

// Opens a stream to the server into `stream`, bound to `routine`. True with
// `how` naming what was reached ("pipe \\.\pipe\NAME", "tcp 127.0.0.1 port
// N"); false with `how` saying what was tried last and why it failed.
bool OpenServer(const ServerTarget& target, TapStream& stream, LPOVERLAPPED_COMPLETION_ROUTINE routine,
                std::string* how);

}  // namespace tap
