// The open sequence: a configuration index becomes a connected client.
//
// The transports are tried in a fixed order that starts with the configured
// one and, from the local defaults, falls back from the pipe to IPv6 "::1",
// to IPv4 "127.0.0.1" and to the standard pipe again. Every attempt has a
// client object of its own; a failed attempt's client is shut down (close
// procedure, at least 350 ms) before the next attempt begins, so at most one
// attempt's client exists at a time and only the connected one survives.
// Runs on the caller's thread; opens and closes must not overlap.
#pragma once

#include "channel.h"
#include "client.h"

#include <cstdint>

namespace simlink {

enum class OpenResult : int32_t {
    Opened = 0,          // a connected client is in the handle
    Failed = 1,          // no attempt connected; the handle is null
    BadConfigIndex = 3,  // the index names no configuration; nothing was tried
};

OpenResult OpenConnection(SimLinkClient** handle, uint32_t configurationIndex);

// One attempt as the sequence made it: the client's transport and what its
// Connect was (or would have been) given. The texts are valid during the
// observer's call only.
struct ConnectAttempt {
    ChannelTransport transport;
    int32_t family;  // 0 for a pipe, else 2 or 23
    const wchar_t* address;
    const wchar_t* port;
    uint32_t maxReceiveSize;
    bool disableNagle;
    bool connectTried;  // false: a TCP step with an empty port, which only creates a client
    bool connected;
};

// For tests: called once per attempt, after its Connect and before its
// client is shut down. Null (the default) costs one test per attempt.
using ConnectObserver = void (*)(const ConnectAttempt& attempt, void* context);
void SetConnectObserver(ConnectObserver observer, void* context) noexcept;

}  // namespace simlink
