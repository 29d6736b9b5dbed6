// The link server's front: it wires the I/O loop, the pipe and TCP listeners,
// the recording, the request handler and one session per accepted connection,
// routes the host's messages to their connections, and runs the clock.
//
// Sessions live on the I/O loop thread and are freed there once their
// connection is closed and no operation of it is in flight. The recording
// keeps its own lock; no lock is held here while a sink or a write is called.
// Start and Stop run on the caller's thread, everything else reaches the loop
// through RunSync or Post.
#include "link_server.h"

#include "connection.h"
#include "io_loop.h"
#include "link_recording.h"
#include "pipe_listener.h"
#include "request_handler.h"
#include "session.h"
#include "tcp_listener.h"

#include "host_identity.h"

#include <algorithm>
#include <map>

namespace host {

struct LinkServer::Impl final : StreamAcceptor, SessionOwner, MessageRouter {
    explicit Impl(LinkServerOptions o)
        : options(std::move(o)),
          recording(options.battery ? options.battery : &ownBattery),
          pipeName(PipeNameOf(options)),
          pipes(loop, recording, *this, pipeName, std::clamp<uint32_t>(options.pipeInstances, 1, 254)),
          tcp4(loop, recording, *this),
          tcp6(loop, recording, *this),
          requests(recording, *this, options.answer) {}

    static std::wstring PipeNameOf(const LinkServerOptions& o) {
        if (o.pipeName == L"-") return {};
        return o.pipeName.empty() ? std::wstring(hostsim::kStandardPipeLocalName) : o.pipeName;
    }

    LinkServerOptions options;
    Battery ownBattery;
    LinkRecording recording;
    const std::wstring pipeName;  // empty: no pipe
    IoLoop loop;

    // Fixed between Start and Stop.
    bool wsaStarted = false;
    LPFN_ACCEPTEX acceptEx = nullptr;
    uint16_t port4 = 0, port6 = 0;
    PortPublisher publisher;

    // I/O loop thread only.
    PipeListener pipes;
    TcpListener tcp4, tcp6;
    RequestHandler requests;  // holds no state of its own
    std::map<size_t, std::unique_ptr<Session>> sessions;
    Clock::time_point nextTick{};
    std::optional<IoLoop::TimerId> tickTimer;

    Session* Find(size_t index) {
        auto it = sessions.find(index);
        return it == sessions.end() ? nullptr : it->second.get();
    }

    // Frees a session whose connection is closed and idle. Last use of `s`.
    void Reap(Session& s) override {
        if (s.conn.finished()) sessions.erase(s.index);
    }

    void OnAccepted(std::unique_ptr<StreamTransport> stream, LinkTransport transport,
                    uint32_t processId) override {
        LinkRecording::Registered registered = recording.Register(transport, processId);
        auto owner = std::make_unique<Session>(*this, loop, recording, std::move(stream), transport,
                                               registered.index);
        Session& s = *owner;
        sessions[registered.index] = std::move(owner);
        if (registered.script) s.script.Set(std::move(*registered.script));
        if (s.script.Awaits(ScriptTrigger::Accepted)) s.script.Trigger(s);
        s.Read();
    }

    // ---- message routing (any thread) ----

    // Hands a message to the connection's in-process sink when attached, else
    // to its transport. False when dropped (closed, stalled, unknown).
    bool Route(size_t index, std::vector<uint8_t> message) override {
        LinkRecording::Routing routing = recording.Route(index, message);
        if (!routing.accepted) return false;
        Tap(index, routing.via, TrafficDirection::ToClient, message.data(), message.size());
        if (routing.sink) {
            routing.sink(index, std::move(message));
            return true;
        }
        if (!loop.OnLoopThread() && loop.Running()) {
            loop.Post([this, index, m = std::move(message)]() mutable { WriteTo(index, std::move(m)); });
            return true;
        }
        return WriteTo(index, std::move(message));
    }

    bool WriteTo(size_t index, std::vector<uint8_t> message) {
        Session* s = Find(index);
        return s && s->Send(std::move(message));
    }

    // ---- requests ----

    bool OnRequest(Session& s, const uint8_t* data, size_t size) override {
        return HandleRequest(s.index, data, size, s.transport, &s);
    }

    bool HandleRequest(size_t index, const uint8_t* data, size_t size, LinkTransport via, Session* s) {
        Tap(index, via, TrafficDirection::FromClient, data, size);
        return requests.Handle(index, data, size, via, s);
    }

    void OnRefusedLength(Session& s, const uint8_t* data, size_t size) override {
        Tap(s.index, s.transport, TrafficDirection::FromClient, data, size, true);
    }

    void Tap(size_t index, LinkTransport via, TrafficDirection direction, const uint8_t* data, size_t size,
             bool refusedLength = false) const {
        if (options.traffic)
            options.traffic(LinkTraffic{Clock::now(), index, via, direction, data, size, refusedLength});
    }

    // ---- the clock ----

    void DoTick() {
        LinkRecording::TickEvents tick = recording.Tick();
        for (auto [index, eventId] : tick.events) {
            Route(index, BuildEventMessage(eventId, static_cast<uint32_t>(tick.tick)));
        }
    }

    void ArmTick() {
        tickTimer = loop.SetTimer(nextTick, [this] {
            DoTick();
            Clock::time_point now = Clock::now();
            nextTick += options.tickInterval;
            if (nextTick <= now) nextTick = now + options.tickInterval;
            ArmTick();
        });
    }

    // ---- stop ----

    void BeginStop() {
        if (tickTimer) loop.CancelTimer(*tickTimer);
        tickTimer.reset();
        std::vector<Session*> all;
        for (auto& [index, s] : sessions) all.push_back(s.get());
        for (Session* s : all) s->conn.Close(ConnectionState::ClosedByHost, 0, false);
        for (Session* s : all) Reap(*s);
        pipes.CloseAll();
        tcp4.Close();
        tcp6.Close();
    }

    bool Idle() const { return sessions.empty() && pipes.idle() && !tcp4.pending() && !tcp6.pending(); }
};

// ---- LinkServer ----

LinkServer::LinkServer(LinkServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

LinkServer::~LinkServer() { Stop(); }

bool LinkServer::Start() {
    Impl& s = *impl_;
    if (s.loop.Running()) return true;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        s.recording.Fail("WSAStartup failed");
        return false;
    }
    s.wsaStarted = true;
    DWORD error = 0;
    bool ok = s.loop.Open(error);
    if (!ok) s.recording.Fail("CreateIoCompletionPort failed with " + std::to_string(error));
    // Set up on this thread before the I/O thread exists: nothing completes
    // into the port until the loop reads it, and failures are reported here.
    if (ok && !s.pipeName.empty()) {
        // Another server on the name would take our clients. The first-instance
        // flag should refuse it, but Wine ignores that flag; a zero-wait probe
        // works on both: "not found" is the only answer of a free name.
        if (::WaitNamedPipeW(s.pipeName.c_str(), NMPWAIT_NOWAIT) ||
            ::GetLastError() != ERROR_FILE_NOT_FOUND) {
            s.recording.Fail("the pipe name is already served by another server");
            ok = false;
        } else {
            ok = s.pipes.EnsureListening();
        }
    }
    if (ok && s.options.tcp) {
        ok = s.tcp4.Start(AF_INET, LinkTransport::Tcp4, true, s.acceptEx);
        if (ok) s.tcp6.Start(AF_INET6, LinkTransport::Tcp6, false, s.acceptEx);
        s.port4 = s.tcp4.port();
        s.port6 = s.tcp6.listening() ? s.tcp6.port() : 0;
    }
    if (ok && s.options.publishPorts) s.publisher.Publish(s.port4, s.port6);
    if (ok && s.options.tickInterval.count() > 0) {
        s.nextTick = Clock::now() + s.options.tickInterval;
        s.ArmTick();
    }
    s.loop.Start([&s] { return s.Idle(); });
    if (!ok) {
        Stop();  // drains what was set up
        return false;
    }
    return true;
}

void LinkServer::Stop() {
    Impl& s = *impl_;
    if (!s.loop.Running()) return;
    s.loop.Stop([&s] { s.BeginStop(); });
    s.tcp4.Clear();
    s.tcp6.Clear();
    s.pipes.Reset();
    s.sessions.clear();
    s.tickTimer.reset();
    if (s.options.removePortsOnStop) s.publisher.Unpublish();
    if (s.wsaStarted) {
        ::WSACleanup();
        s.wsaStarted = false;
    }
    s.recording.CloseAll();
}

std::string LinkServer::LastError() const { return impl_->recording.LastError(); }

std::wstring LinkServer::PipeName() const { return impl_->pipeName; }
uint16_t LinkServer::PortIPv4() const { return impl_->port4; }
uint16_t LinkServer::PortIPv6() const { return impl_->port6; }
Battery& LinkServer::battery() { return impl_->recording.battery(); }

void LinkServer::ScriptNextConnection(ConnectionScript script) {
    impl_->recording.QueueScript(std::move(script));
}

bool LinkServer::ScriptConnection(size_t connection, ConnectionScript script) {
    Impl& s = *impl_;
    bool found = false;
    s.loop.RunSync([&] {
        Session* session = s.Find(connection);
        if (!session || session->conn.closed()) return;
        found = true;
        ScriptTrigger trigger = script.trigger;
        size_t count = script.count;
        session->script.Set(std::move(script));
        session->CancelPause();
        if (trigger == ScriptTrigger::Accepted) session->script.Trigger(*session);
        else if (trigger == ScriptTrigger::BytesReceived && session->conn.bytesReceived() >= count) {
            session->script.Trigger(*session);
        }
        s.Reap(*session);
    });
    return found;
}

bool LinkServer::HoldPipeBusy(std::chrono::milliseconds hold) {
    Impl& s = *impl_;
    if (s.pipeName.empty() || !s.loop.Running()) return false;
    s.loop.RunSync([&] { s.pipes.HoldBusy(hold); });
    return true;
}

void LinkServer::ReleasePipe() {
    Impl& s = *impl_;
    s.loop.RunSync([&] { s.pipes.Release(); });
}

void LinkServer::Tick() {
    Impl& s = *impl_;
    s.loop.RunSync([&] { s.DoTick(); });
}

bool LinkServer::Send(size_t connection, std::vector<uint8_t> message) {
    Impl& s = *impl_;
    bool taken = false;
    s.loop.RunSync([&] { taken = s.Route(connection, std::move(message)); });
    return taken;
}

Recording LinkServer::Snapshot() const { return impl_->recording.Snapshot(); }

bool LinkServer::WaitFor(const std::function<bool(const Recording&)>& condition,
                         std::chrono::milliseconds timeout) const {
    return impl_->recording.WaitFor(condition, timeout);
}

std::optional<size_t> LinkServer::FindByLinkId(uint32_t linkId) const {
    return impl_->recording.FindByLinkId(linkId);
}

bool LinkServer::ConnectionOpen(size_t connection) const {
    return impl_->recording.IsOpen(connection);
}

bool LinkServer::AttachInProcess(size_t connection, DeliverySink sink) {
    return impl_->recording.AttachInProcess(connection, std::move(sink));
}

void LinkServer::SubmitRequest(size_t connection, const uint8_t* data, size_t size, LinkTransport via) {
    impl_->HandleRequest(connection, data, size, via, nullptr);
}

}  // namespace host
