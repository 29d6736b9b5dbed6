// The stand-in host's SimLink server: the standard named pipe (or another
// name) and TCP on the IPv6 and IPv4 loopback, an OpenReply for every
// OpenRequest, "1sec" events from its clock, definitions, subscriptions and
// object data recorded, and object data on the battery voltage definition
// applied to the host's battery.
//
// Everything the server sees is recorded and can be waited for (WaitFor), so
// that tests never sleep a fixed time. Scripts make a connection misbehave
// (split or padded writes, bad lengths, a close or reset at a chosen point, a
// stall), and the pipe can be made busy for a while.
//
// Threads: one I/O thread owns the pipe instances, sockets and all transport
// I/O (one completion port). The recording is guarded by one mutex; every
// public operation may be called from any thread. Predicates given to WaitFor
// run under that mutex and must not call back into the server.
#pragma once

#include "connection_script.h"
#include "link_traffic.h"
#include "link_transport.h"
#include "recording.h"
#include "request_answer.h"

#include "battery.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct LinkServerOptions {
    std::wstring pipeName;        // empty: the standard pipe; "-": no pipe
    uint32_t pipeInstances = 4;   // the most instances at a time, 1 to 254
    bool tcp = true;              // listen on "::1" and "127.0.0.1", port 0 each
    bool publishPorts = false;    // write the ports to the registry values
    bool removePortsOnStop = true;  // and delete those values again at Stop
    std::chrono::milliseconds tickInterval{1000};  // 0: no clock, Tick() only
    Battery* battery = nullptr;   // null: the server's own
    TrafficTap traffic;           // empty: no tap
    RequestAnswer answer;         // empty: the host answers as itself
};

class LinkServer {
public:
    explicit LinkServer(LinkServerOptions options = {});
    ~LinkServer();  // Stop()
    LinkServer(const LinkServer&) = delete;
    LinkServer& operator=(const LinkServer&) = delete;

    // false when the pipe or a TCP listener could not be set up; LastError says why.
    // An IPv6 loopback that cannot be bound is not an error: PortIPv6() is then 0.
    bool Start();
    void Stop();
    std::string LastError() const;

    std::wstring PipeName() const;
    uint16_t PortIPv4() const;
    uint16_t PortIPv6() const;
    Battery& battery();

    // Scripts. Each new connection takes the next queued script, if any.
    void ScriptNextConnection(ConnectionScript script);
    // Replaces the script of an accepted connection; false if it is unknown or closed.
    bool ScriptConnection(size_t connection, ConnectionScript script);

    // Connects internal blockers to every free pipe instance, so that clients
    // get ERROR_PIPE_BUSY; after `hold` one instance is freed again. The
    // remaining blockers stay until ReleasePipe() or Stop(). False without a pipe.
    bool HoldPipeBusy(std::chrono::milliseconds hold);
    void ReleasePipe();

    // One "1sec" tick now: the battery's load, then an EventMessage to every
    // subscriber. Returns when the messages are queued.
    void Tick();
    // Any message to one connection (by the in-process link once attached).
    bool Send(size_t connection, std::vector<uint8_t> message);

    Recording Snapshot() const;
    // True as soon as `condition` holds; false when `timeout` passed first.
    bool WaitFor(const std::function<bool(const Recording&)>& condition,
                 std::chrono::milliseconds timeout) const;

    // For the in-process side.
    std::optional<size_t> FindByLinkId(uint32_t linkId) const;
    // False once the connection has ended (or for one never accepted).
    bool ConnectionOpen(size_t connection) const;
    // From now on the connection's messages go to `sink` (from any thread)
    // instead of its transport.
    using DeliverySink = host::DeliverySink;
    bool AttachInProcess(size_t connection, DeliverySink sink);
    // Handles one request as if it had come over the connection's stream.
    void SubmitRequest(size_t connection, const uint8_t* data, size_t size, LinkTransport via);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
