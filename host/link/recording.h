// What the link server saw, as a snapshot of its recording gives it: every
// connection with its state, counts and what it defined and subscribed to,
// and every request in arrival order.
#pragma once

#include "link_transport.h"
#include "wire_server.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace host {

enum class ConnectionState : uint32_t {
    Open = 0,
    ClosedByPeer,  // the client closed or the transport failed under it
    ClosedByHost,  // a script's Close, a bad length prefix, or Stop
    ResetByHost,   // a script's Reset
};

struct ConnectionInfo {
    size_t index = 0;  // 0 upwards, in order of acceptance
    LinkTransport transport = LinkTransport::Pipe;
    std::chrono::steady_clock::time_point accepted{};
    uint32_t clientProcessId = 0;  // pipes: GetNamedPipeClientProcessId; TCP: 0
    uint32_t linkId = 0;           // non-zero, unique: what this connection's OpenReply carries
    ConnectionState state = ConnectionState::Open;
    uint32_t closeStatus = 0;      // the I/O status (or system error) that ended it, if any
    bool openReplySent = false;
    bool inProcessAttached = false;  // messages now go to the in-process link's deliver
    bool stalled = false;            // a Stall step ran: the host writes nothing more
    bool readingStopped = false;     // a StopReading step ran, and no ResumeReading since
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;          // written on the transport
    uint32_t messagesDelivered = 0;  // handed to the in-process link instead
    uint32_t eventsSent = 0;         // EventMessages, on either path
    uint32_t badFrames = 0;          // a length prefix below 16 or above kMaxRequestSize
    std::vector<SubscribeEventFields> subscriptions;  // in arrival order
    std::vector<DefineDatumFields> definitions;       // every datum, in arrival order
    std::vector<SetObjectDataFields> objectData;      // in arrival order
};

struct RecordedRequest {
    size_t connection = 0;
    LinkTransport via = LinkTransport::Pipe;
    std::vector<uint8_t> raw;
    ParsedRequest parsed;
};

struct Recording {
    std::vector<ConnectionInfo> connections;
    std::vector<RecordedRequest> requests;  // every request, all connections, in arrival order
    uint64_t ticks = 0;                     // "1sec" ticks run so far

    // Requests of one connection, optionally of one type only.
    size_t CountRequests(size_t connection, std::optional<RequestType> type = std::nullopt) const {
        return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [&](const RecordedRequest& r) {
            return r.connection == connection &&
                   (!type || r.parsed.header.type == static_cast<uint32_t>(*type));
        }));
    }
};

}  // namespace host
