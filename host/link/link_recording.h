// The link server's recording and the simulation it drives: every connection
// and request seen, the scripts queued for the next connections, the
// in-process sinks, the linkId counter, the "1sec" tick count and the battery
// that object data on its datum sets.
//
// Every member below is guarded by mutex_, and every operation may be called
// from any thread. No lock is held while a sink or a WaitFor predicate's
// caller does anything else: Route hands the sink back instead of calling it.
#pragma once

#include "connection_script.h"
#include "link_transport.h"
#include "recording.h"

#include "battery.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

class LinkRecording {
public:
    explicit LinkRecording(Battery* battery);
    LinkRecording(const LinkRecording&) = delete;
    LinkRecording& operator=(const LinkRecording&) = delete;

    Battery& battery() { return *battery_; }

    void Fail(std::string text);
    std::string LastError() const;

    void QueueScript(ConnectionScript script);

    // A new connection, in order of acceptance: its index and the queued
    // script it takes, if any.
    struct Registered {
        size_t index = 0;
        std::optional<ConnectionScript> script;
    };
    Registered Register(LinkTransport transport, uint32_t processId);

    // The first end wins: a connection that ended keeps its state.
    void SetState(size_t index, ConnectionState state, uint32_t status);

    template <typename F>
    void Update(size_t index, F&& change) {
        std::lock_guard lock(mutex_);
        if (index >= rec_.connections.size()) return;
        change(rec_.connections[index]);
        changed_.notify_all();
    }

    // Records one whole request and applies what it carries (definitions,
    // subscriptions, object data on the battery). Returns the OpenRequest's
    // fields and the connection's linkId when it is one; nothing for an
    // unknown connection.
    struct Recorded {
        bool known = false;
        uint32_t linkId = 0;
        ParsedRequest parsed;
        std::optional<OpenRequestFields> open;
    };
    Recorded RecordRequest(size_t index, const uint8_t* data, size_t size, LinkTransport via);

    // Counts a message about to go to a connection. Dropped (closed,
    // stalled, unknown): false. Else the sink to call when the connection is
    // attached to the in-process link, or an empty one for its transport.
    struct Routing {
        bool accepted = false;
        DeliverySink sink;
        LinkTransport via = LinkTransport::Pipe;  // InProcess with a sink, else the connection's
    };
    Routing Route(size_t index, const std::vector<uint8_t>& message);

    // One "1sec" tick: the battery's load, the tick counted, and the
    // subscriptions to send an EventMessage to (connection, eventId).
    struct TickEvents {
        uint64_t tick = 0;
        std::vector<std::pair<size_t, uint32_t>> events;
    };
    TickEvents Tick();

    // Stop: every open connection closed by the host, every sink dropped.
    void CloseAll();

    Recording Snapshot() const;
    bool WaitFor(const std::function<bool(const Recording&)>& condition,
                 std::chrono::milliseconds timeout) const;
    std::optional<size_t> FindByLinkId(uint32_t linkId) const;
    bool IsOpen(size_t connection) const;
    bool AttachInProcess(size_t connection, DeliverySink sink);

private:
    // Caller holds mutex_.
    void ApplyObjectData(const ConnectionInfo& info, const SetObjectDataFields& f);

    Battery* const battery_;  // fixed

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Recording rec_;
    std::deque<ConnectionScript> nextScripts_;
    std::map<size_t, DeliverySink> sinks_;
    uint32_t nextLinkId_;
    std::string lastError_;
};

}  // namespace host
