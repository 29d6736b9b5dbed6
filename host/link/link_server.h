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

#include "wire_server.h"

#include "host/battery.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

enum class LinkTransport : uint32_t {
    Pipe = 1,
    Tcp4 = 2,
    Tcp6 = 3,
    InProcess = 4,  // requests only: taken through the in-process link's sendRequest
};
const char* TransportName(LinkTransport transport) noexcept;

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
    size_t CountRequests(size_t connection, std::optional<RequestType> type = std::nullopt) const;
};

// One action of a script. Steps run in order; a step starts only when every
// write of the connection has completed, so a Pause between two writes keeps
// them apart on the wire.
struct ScriptStep {
    enum class Kind : uint32_t { Write, Pause, Close, Reset, Stall, StopReading, ResumeReading };
    Kind kind = Kind::Write;
    std::vector<uint8_t> bytes;        // Write: written by one write call
    std::chrono::milliseconds pause{0};

    static ScriptStep Write(std::vector<uint8_t> bytes);
    static ScriptStep Pause(std::chrono::milliseconds pause);
    // Graceful: bytes already written stay readable, then the client sees the end.
    static ScriptStep Close();
    // TCP: an RST (SO_LINGER 0). Pipe: DisconnectNamedPipe, which also discards
    // whatever the client has not read yet.
    static ScriptStep Reset();
    // From here on the host writes nothing on this connection (no reply, no
    // events); it still reads and records.
    static ScriptStep Stall();
    // From here on the host reads nothing more from this connection (a read
    // already posted still completes and is handled), so the client's writes
    // back up, until a ResumeReading step.
    static ScriptStep StopReading();
    static ScriptStep ResumeReading();
    static ScriptStep ZeroPadding(size_t count);
    // A bare 4-byte length prefix, e.g. 2 (too small) or above the client's limit.
    static ScriptStep BadLength(uint32_t length);
};

// `bytes` as writes of the given sizes (what is left after them is one more
// piece), with `pause` between two pieces.
std::vector<ScriptStep> WriteInPieces(const std::vector<uint8_t>& bytes,
                                      const std::vector<size_t>& pieceSizes,
                                      std::chrono::milliseconds pause);

enum class ScriptTrigger : uint32_t {
    Accepted,        // when the connection is accepted (or at once, for ScriptConnection)
    OpenRequest,     // when the OpenRequest arrives, in place of the host's OpenReply
    AfterOpenReply,  // when the OpenRequest arrives, right after the host's OpenReply is written
    AfterRequest,    // after the count-th request (1 = the first) was handled
    BytesReceived,   // once count bytes were read; the host reads no further until the steps ran
};

struct ConnectionScript {
    ScriptTrigger trigger = ScriptTrigger::OpenRequest;
    size_t count = 0;  // AfterRequest, BytesReceived
    std::vector<ScriptStep> steps = {};
    // Change the host's own OpenReply on this connection (size >= 12).
    std::optional<uint32_t> openReplySize = std::nullopt;
    std::optional<uint32_t> openReplyLinkId = std::nullopt;
};

// One record on the link as the server takes it in or lets it go: a request
// framed from a connection's stream or taken through the in-process link, or
// a message of the host's on its way to a connection (over its transport, or
// to the in-process link once attached). A script's own writes are bytes, not
// records, and pass no tap. `data` is valid only during the tap's call.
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

struct LinkServerOptions {
    std::wstring pipeName;        // empty: the standard pipe; "-": no pipe
    uint32_t pipeInstances = 4;   // the most instances at a time, 1 to 254
    bool tcp = true;              // listen on "::1" and "127.0.0.1", port 0 each
    bool publishPorts = false;    // write the ports to the registry values
    bool removePortsOnStop = true;  // and delete those values again at Stop
    std::chrono::milliseconds tickInterval{1000};  // 0: no clock, Tick() only
    Battery* battery = nullptr;   // null: the server's own
    TrafficTap traffic;           // empty: no tap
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
    using DeliverySink = std::function<void(size_t connection, std::vector<uint8_t> message)>;
    bool AttachInProcess(size_t connection, DeliverySink sink);
    // Handles one request as if it had come over the connection's stream.
    void SubmitRequest(size_t connection, const uint8_t* data, size_t size, LinkTransport via);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
