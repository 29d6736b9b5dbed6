// The link server's front: it wires the I/O loop, the pipe and TCP listeners,
// the recording and one session per accepted connection, frames the requests
// a session receives and answers them.
//
// A session (a connection, its script and the requests not yet framed) lives
// on the I/O loop thread and is freed there once its connection is closed and
// no operation of it is in flight. The recording keeps its own lock; no lock
// is held here while a sink or a write is called. Start and Stop run on the
// caller's thread, everything else reaches the loop through RunSync or Post.
#include "link_server.h"

#include "connection.h"
#include "connection_script.h"
#include "io_loop.h"
#include "pipe_listener.h"
#include "recording.h"
#include "tcp_listener.h"

#include "simlink/host_identity.h"

#include <algorithm>
#include <map>

namespace host {

namespace {

// One accepted connection and the protocol state around it. I/O loop thread only.
struct Session final : ConnectionHandler, ScriptActions {
    Session(LinkServer::Impl& owner, std::unique_ptr<StreamTransport> stream, LinkTransport via,
            size_t at)
        : server(owner), conn(std::move(stream), *this), transport(via), index(at) {}
    // A session freed while paused (at Stop, say) leaves no timer behind.
    ~Session() { CancelPause(); }

    // ConnectionHandler
    void OnReceived(Connection& c, const uint8_t* data, size_t size) override;
    void OnSent(Connection& c, DWORD bytes) override;
    void OnWriteDone(Connection& c) override;
    void OnClosing(Connection& c, ConnectionState state, uint32_t status) override;
    void OnFinished(Connection& c) override;

    // ScriptActions
    bool Closed() const override { return conn.closed(); }
    bool Busy() const override { return !conn.writesIdle() || resumeTimer.has_value(); }
    void Write(std::vector<uint8_t> bytes) override { conn.Write(std::move(bytes)); }
    void Pause(std::chrono::milliseconds pause) override;
    void Close(bool reset) override;
    void Stall() override;
    void SetReadingStopped(bool stopped) override;
    void Finished() override;

    // Posts the next read unless reading is held or stopped.
    void Read();
    // A message of the host's (not a script's): dropped once stalled.
    bool Send(std::vector<uint8_t> message) {
        if (stalled) return false;
        return conn.Write(std::move(message));
    }
    void CancelPause();

    LinkServer::Impl& server;
    Connection conn;
    const LinkTransport transport;
    const size_t index;
    ScriptRunner script;
    std::vector<uint8_t> inbuf;  // received bytes not yet framed as requests
    size_t requestsHandled = 0;
    bool stalled = false;
    bool readHeld = false;     // BytesReceived reached: no reads until the steps ran
    bool readStopped = false;  // a StopReading step: no reads until ResumeReading
    std::optional<IoLoop::TimerId> resumeTimer;
};

}  // namespace

struct LinkServer::Impl final : StreamAcceptor {
    explicit Impl(LinkServerOptions o)
        : options(std::move(o)),
          recording(options.battery ? options.battery : &ownBattery),
          pipeName(PipeNameOf(options)),
          pipes(loop, recording, *this, pipeName, std::clamp<uint32_t>(options.pipeInstances, 1, 254)),
          tcp4(loop, recording, *this),
          tcp6(loop, recording, *this) {}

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
    std::map<size_t, std::unique_ptr<Session>> sessions;
    Clock::time_point nextTick{};
    std::optional<IoLoop::TimerId> tickTimer;

    Session* Find(size_t index) {
        auto it = sessions.find(index);
        return it == sessions.end() ? nullptr : it->second.get();
    }

    // Frees a session whose connection is closed and idle. Last use of `s`.
    void Reap(Session& s) {
        if (s.conn.finished()) sessions.erase(s.index);
    }

    void OnAccepted(std::unique_ptr<StreamTransport> stream, LinkTransport transport,
                    uint32_t processId) override {
        LinkRecording::Registered registered = recording.Register(transport, processId);
        auto owner = std::make_unique<Session>(*this, std::move(stream), transport, registered.index);
        Session& s = *owner;
        sessions[registered.index] = std::move(owner);
        if (registered.script) s.script.Set(std::move(*registered.script));
        if (s.script.Awaits(ScriptTrigger::Accepted)) s.script.Trigger(s);
        s.Read();
    }

    // ---- message routing (any thread) ----

    // Hands a message to the connection's in-process sink when attached, else
    // to its transport. False when dropped (closed, stalled, unknown).
    bool Route(size_t index, std::vector<uint8_t> message) {
        LinkRecording::Routing routing = recording.Route(index, message);
        if (!routing.accepted) return false;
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

    // Cuts the received bytes into requests by their length prefix.
    void FrameRequests(Session& s) {
        size_t pos = 0;
        while (!s.conn.closed() && s.inbuf.size() - pos >= 4) {
            uint32_t length = ReadU32(s.inbuf.data(), pos);
            if (length < kRequestHeaderSize || length > kMaxRequestSize) {
                recording.Update(s.index, [](ConnectionInfo& info) { ++info.badFrames; });
                s.conn.Close(ConnectionState::ClosedByHost, 0, false);
                return;
            }
            if (s.inbuf.size() - pos < length) break;
            HandleRequest(s.index, s.inbuf.data() + pos, length, s.transport, &s);
            pos += length;
        }
        if (!s.conn.closed()) s.inbuf.erase(s.inbuf.begin(), s.inbuf.begin() + static_cast<ptrdiff_t>(pos));
    }

    // Handles one whole request. `s` is the connection's session when the
    // request came over its stream (on the I/O thread), else null.
    void HandleRequest(size_t index, const uint8_t* data, size_t size, LinkTransport via, Session* s) {
        LinkRecording::Recorded recorded = recording.RecordRequest(index, data, size, via);
        if (!recorded.known) return;
        if (recorded.open) {
            AnswerOpen(index, recorded.linkId, recorded.parsed.header.sequence, *recorded.open, s);
        }
        if (s) {
            ++s->requestsHandled;
            const ConnectionScript* script = s->script.script();
            if (script && script->trigger == ScriptTrigger::AfterRequest &&
                s->requestsHandled == script->count) {
                s->script.Trigger(*s);
            }
        }
    }

    void AnswerOpen(size_t index, uint32_t linkId, uint32_t sequence, const OpenRequestFields& open,
                    Session* s) {
        const ConnectionScript* script = s ? s->script.script() : nullptr;
        const ConnectionScript* waiting = (script && !s->script.started()) ? script : nullptr;
        if (waiting && waiting->trigger == ScriptTrigger::OpenRequest) {
            s->script.Trigger(*s);
            return;
        }
        uint32_t size = kOpenReplySize;
        if (script) {
            if (script->openReplySize) size = std::max(*script->openReplySize, kMessageHeaderSize);
            if (script->openReplyLinkId) linkId = *script->openReplyLinkId;
        }
        bool taken = Route(index, BuildOpenReply(linkId, sequence, open.applicationName,
                                                 static_cast<uint32_t>(index), size));
        if (taken) recording.Update(index, [](ConnectionInfo& info) { info.openReplySent = true; });
        if (waiting && waiting->trigger == ScriptTrigger::AfterOpenReply) s->script.Trigger(*s);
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

namespace {

void Session::OnReceived(Connection& c, const uint8_t* data, size_t size) {
    server.recording.Update(index, [&](ConnectionInfo& info) { info.bytesReceived = c.bytesReceived(); });
    inbuf.insert(inbuf.end(), data, data + size);
    server.FrameRequests(*this);
    Read();
}

void Session::OnSent(Connection&, DWORD bytes) {
    server.recording.Update(index, [&](ConnectionInfo& info) { info.bytesSent += bytes; });
}

void Session::OnWriteDone(Connection&) { script.Advance(*this); }

void Session::OnClosing(Connection&, ConnectionState state, uint32_t status) {
    server.recording.SetState(index, state, status);
}

void Session::OnFinished(Connection&) {
    CancelPause();
    server.Reap(*this);
}

void Session::Pause(std::chrono::milliseconds pause) {
    resumeTimer = server.loop.SetTimer(Clock::now() + pause, [this] {
        resumeTimer.reset();
        script.Advance(*this);
        server.Reap(*this);
    });
}

void Session::CancelPause() {
    if (resumeTimer) server.loop.CancelTimer(*resumeTimer);
    resumeTimer.reset();
}

void Session::Close(bool reset) {
    conn.Close(reset ? ConnectionState::ResetByHost : ConnectionState::ClosedByHost, 0, reset);
}

void Session::Stall() {
    stalled = true;
    server.recording.Update(index, [](ConnectionInfo& info) { info.stalled = true; });
}

void Session::SetReadingStopped(bool stopped) {
    readStopped = stopped;
    server.recording.Update(index, [&](ConnectionInfo& info) { info.readingStopped = stopped; });
    if (!readStopped && !conn.reading()) Read();
}

void Session::Finished() {
    if (readHeld) {
        readHeld = false;
        Read();
    }
}

void Session::Read() {
    if (conn.closed() || readHeld || readStopped || conn.reading()) return;
    size_t room = Connection::kReadChunk;
    if (script.Awaits(ScriptTrigger::BytesReceived)) {
        uint64_t count = script.script()->count;
        uint64_t left = count > conn.bytesReceived() ? count - conn.bytesReceived() : 0;
        if (left == 0) {
            readHeld = true;
            script.Trigger(*this);
            return;
        }
        room = static_cast<size_t>(std::min<uint64_t>(room, left));
    }
    conn.Read(room);
}

}  // namespace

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

bool LinkServer::AttachInProcess(size_t connection, DeliverySink sink) {
    return impl_->recording.AttachInProcess(connection, std::move(sink));
}

void LinkServer::SubmitRequest(size_t connection, const uint8_t* data, size_t size, LinkTransport via) {
    impl_->HandleRequest(connection, data, size, via, nullptr);
}

}  // namespace host
