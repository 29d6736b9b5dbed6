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
#include "open_observer.h"

#include <cstdint>
#include <optional>

namespace simlink {

enum class OpenResult : int32_t {
    Opened = 0,          // a connected client is in the handle
    Failed = 1,          // no attempt connected; the handle is null
    BadConfigIndex = 3,  // the index names no configuration; nothing was tried
};

// The decision list apart from what an attempt does, for the open sequence
// and for a tool that reaches the server the way the client does: the first
// step for the configured protocol, each step's transport and family, and
// after a step that did not connect, the next one (the settings' address and
// port rewritten as its fallback wants) or none and why the list ends there.
AttemptStep FirstAttemptStep(ConnectionProtocol protocol);

struct AttemptKind {
    ChannelTransport transport;
    int32_t family;  // 0 for a pipe, else 2 or 23
};
AttemptKind KindOfStep(AttemptStep step);

struct StepAfterFailure {
    std::optional<AttemptStep> next;
    SequenceStop stop;  // why the list ends, when next is empty
};
StepAfterFailure StepAfterFailedAttempt(AttemptStep step, ConnectionSettings& settings);

// The observer, if any, is told of every step (open_observer.h); the
// module's ClientOpen passes none.
OpenResult OpenConnection(SimLinkClient** handle, uint32_t configurationIndex,
                          OpenObserver* observer = nullptr);

// ClientOpen with an observer of its open sequence: the same steps and
// results. For tools that explain a connection and for tests.
HRESULT ObservedClientOpen(SimLinkClient** handle, const char* applicationName, HWND window,
                           uint32_t messageId, HANDLE event, uint32_t configurationIndex,
                           OpenObserver* observer);

}  // namespace simlink
