// The link server's I/O thread and its recording.
//
// One thread owns every pipe instance, socket and connection object and runs
// all transport I/O through one completion port; other threads reach it by
// posting commands to that port (a completion with a null OVERLAPPED and the
// command's address as key). A connection object is freed by the I/O thread
// once it is closed and no operation of it is in flight.
//
// Pipe instances: at most one listens at a time; when it is taken, the next
// is created (while fewer than pipeInstances exist) before the taken one is
// recorded or read. Busy mode connects internal blockers to the listening
// instance until none is left.
//
// The recording lives in LinkRecording, under its own lock; no lock is held
// while a sink or a write is called.
#include "link_server.h"

#include "recording.h"

#include "simlink/host_identity.h"
#include "win_handles.h"

#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace host {

using Clock = std::chrono::steady_clock;
using simlink::UniqueFile;
using simlink::UniqueHandle;
using simlink::UniqueRegKey;
using simlink::UniqueSocket;

namespace {

constexpr DWORD kPipeBufferSize = 65536;
constexpr size_t kReadChunk = 4096;
// How long Stop waits for cancelled operations to come back.
constexpr auto kStopDrain = std::chrono::seconds(3);

std::string Win32Message(const char* what, DWORD error) {
    return std::string(what) + " failed with " + std::to_string(error);
}

struct Conn;
struct Listener;

enum class OpKind { Connect, Read, Write, Accept };

struct IoOp {
    OVERLAPPED ov{};  // first member: the completion's OVERLAPPED address is the op's
    OpKind kind = OpKind::Read;
    Conn* conn = nullptr;
    Listener* listener = nullptr;
};

IoOp* OpFromOverlapped(OVERLAPPED* ov) { return reinterpret_cast<IoOp*>(ov); }

// One pipe instance (listening, connected or a blocker) or accepted socket.
// I/O thread only.
struct Conn {
    LinkTransport transport = LinkTransport::Pipe;
    UniqueFile pipe;
    UniqueSocket sock;
    size_t index = SIZE_MAX;  // in the recording; SIZE_MAX while listening and for blockers
    bool blocker = false;
    UniqueFile blockerClient;  // the blocker's client end, held by the server itself
    IoOp connectOp, readOp, writeOp;
    int pending = 0;  // operations in flight
    bool closed = false;

    std::vector<uint8_t> readBuf = std::vector<uint8_t>(kReadChunk);
    std::vector<uint8_t> inbuf;  // received bytes not yet framed as requests
    uint64_t bytesReceived = 0;
    size_t requestsHandled = 0;

    std::deque<std::vector<uint8_t>> writeQueue;
    std::vector<uint8_t> writing;  // the write in flight
    bool writeInFlight = false;

    std::optional<ConnectionScript> script;
    bool scriptStarted = false;
    bool scriptDone = false;
    size_t cursor = 0;
    std::optional<Clock::time_point> resumeAt;
    bool readHeld = false;  // BytesReceived reached: no reads until the steps ran
    bool readStopped = false;  // a StopReading step: no reads until ResumeReading
    bool readPosted = false;   // a read is in flight
    bool stalled = false;

    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    Conn() {
        connectOp.kind = OpKind::Connect;
        readOp.kind = OpKind::Read;
        writeOp.kind = OpKind::Write;
        connectOp.conn = readOp.conn = writeOp.conn = this;
    }
};

struct Listener {
    int family = AF_INET;
    LinkTransport transport = LinkTransport::Tcp4;
    UniqueSocket sock;
    UniqueSocket acceptSock;
    IoOp acceptOp;
    bool pending = false;
    // AcceptEx writes both addresses here, each with 16 bytes of slack.
    char addresses[2 * (sizeof(sockaddr_in6) + 16)]{};
    uint16_t port = 0;

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    Listener() {
        acceptOp.kind = OpKind::Accept;
        acceptOp.listener = this;
    }
    void Clear() {
        sock.reset();
        acceptSock.reset();
        pending = false;
        port = 0;
    }
};

}  // namespace

struct LinkServer::Impl {
    explicit Impl(LinkServerOptions o)
        : options(std::move(o)), recording(options.battery ? options.battery : &ownBattery) {
        pipeName = options.pipeName.empty() ? std::wstring(hostsim::kStandardPipeLocalName)
                                            : options.pipeName;
        if (options.pipeName == L"-") pipeName.clear();
        options.pipeInstances = std::clamp<uint32_t>(options.pipeInstances, 1, 254);
    }

    LinkServerOptions options;
    Battery ownBattery;
    LinkRecording recording;
    std::wstring pipeName;  // empty: no pipe

    // Fixed between Start and Stop.
    UniqueHandle port;
    std::thread io;
    std::atomic<DWORD> ioThreadId{0};
    std::atomic<bool> running{false};
    LPFN_ACCEPTEX acceptEx = nullptr;
    bool wsaStarted = false;
    bool published4 = false, published6 = false;
    uint16_t port4 = 0, port6 = 0;

    // I/O thread only.
    std::unordered_map<Conn*, std::unique_ptr<Conn>> owned;
    std::map<size_t, Conn*> byIndex;
    Conn* listening = nullptr;
    uint32_t pipeInstanceCount = 0;
    bool firstInstance = true;
    std::deque<Conn*> blockers;
    std::optional<Clock::time_point> busyReleaseAt;
    Clock::time_point nextTick{};
    Listener tcp4, tcp6;
    bool stopping = false;

    bool OnIoThread() const { return ::GetCurrentThreadId() == ioThreadId.load(); }

    void Fail(std::string text) { recording.Fail(std::move(text)); }

    // ---- commands ----

    void Post(std::function<void()> fn) {
        auto* command = new std::function<void()>(std::move(fn));
        if (!::PostQueuedCompletionStatus(port.get(), 0, reinterpret_cast<ULONG_PTR>(command),
                                          nullptr)) {
            delete command;
        }
    }

    // Runs fn on the I/O thread and waits for it; directly when already there
    // or when the thread is not running.
    void RunSync(const std::function<void()>& fn) {
        if (!running.load() || OnIoThread()) {
            fn();
            return;
        }
        // A local flag and condition, not std::promise: the latter needs
        // std::call_once, which clang cannot link against MinGW's libstdc++.
        std::mutex doneMutex;
        std::condition_variable doneChanged;
        bool done = false;
        Post([&] {
            fn();
            std::lock_guard lock(doneMutex);
            done = true;
            doneChanged.notify_one();
        });
        std::unique_lock lock(doneMutex);
        doneChanged.wait(lock, [&] { return done; });
    }

    // ---- recording ----

    size_t Register(Conn& c, LinkTransport transport, uint32_t processId) {
        LinkRecording::Registered registered = recording.Register(transport, processId);
        c.index = registered.index;
        c.transport = transport;
        if (registered.script) c.script = std::move(registered.script);
        return c.index;
    }

    void SetState(size_t index, ConnectionState state, uint32_t status) {
        recording.SetState(index, state, status);
    }

    template <typename F>
    void Update(size_t index, F&& change) {
        recording.Update(index, std::forward<F>(change));
    }

    // ---- message routing (any thread) ----

    // Hands a message to the connection's in-process sink when attached, else
    // to its transport. False when dropped (closed, stalled, unknown).
    bool Route(size_t index, std::vector<uint8_t> message) {
        LinkRecording::Routing routing = recording.Route(index, message);
        if (!routing.accepted) return false;
        DeliverySink& sink = routing.sink;
        if (sink) {
            sink(index, std::move(message));
            return true;
        }
        if (!OnIoThread() && running.load()) {
            Post([this, index, m = std::move(message)]() mutable { WriteTo(index, std::move(m)); });
            return true;
        }
        return WriteTo(index, std::move(message));
    }

    bool WriteTo(size_t index, std::vector<uint8_t> message) {
        auto it = byIndex.find(index);
        if (it == byIndex.end()) return false;
        return QueueWrite(*it->second, std::move(message), false);
    }

    // ---- requests ----

    // Handles one whole request. `c` is the connection's object when the
    // request came over its stream (on the I/O thread), else null.
    void HandleRequest(size_t index, const uint8_t* data, size_t size, LinkTransport via,
                       Conn* c) {
        LinkRecording::Recorded recorded = recording.RecordRequest(index, data, size, via);
        if (!recorded.known) return;
        if (recorded.open) {
            AnswerOpen(index, recorded.linkId, recorded.parsed.header.sequence, *recorded.open, c);
        }
        if (c) {
            ++c->requestsHandled;
            if (c->script && c->script->trigger == ScriptTrigger::AfterRequest &&
                c->requestsHandled == c->script->count) {
                TriggerScript(*c);
            }
        }
    }

    void AnswerOpen(size_t index, uint32_t linkId, uint32_t sequence,
                    const OpenRequestFields& open, Conn* c) {
        const ConnectionScript* script = (c && c->script && !c->scriptStarted) ? &*c->script
                                                                               : nullptr;
        if (script && script->trigger == ScriptTrigger::OpenRequest) {
            TriggerScript(*c);
            return;
        }
        uint32_t size = kOpenReplySize;
        if (c && c->script) {
            if (c->script->openReplySize) size = std::max(*c->script->openReplySize, kMessageHeaderSize);
            if (c->script->openReplyLinkId) linkId = *c->script->openReplyLinkId;
        }
        bool taken = Route(index, BuildOpenReply(linkId, sequence, open.applicationName,
                                                 static_cast<uint32_t>(index), size));
        if (taken) Update(index, [](ConnectionInfo& info) { info.openReplySent = true; });
        if (script && script->trigger == ScriptTrigger::AfterOpenReply) TriggerScript(*c);
    }

    // Cuts the received bytes into requests by their length prefix.
    void FrameRequests(Conn& c) {
        size_t pos = 0;
        while (!c.closed && c.inbuf.size() - pos >= 4) {
            uint32_t length = ReadU32(c.inbuf.data(), pos);
            if (length < kRequestHeaderSize || length > kMaxRequestSize) {
                Update(c.index, [](ConnectionInfo& info) { ++info.badFrames; });
                CloseConn(c, ConnectionState::ClosedByHost, 0, false);
                return;
            }
            if (c.inbuf.size() - pos < length) break;
            HandleRequest(c.index, c.inbuf.data() + pos, length, c.transport, &c);
            pos += length;
        }
        if (!c.closed) c.inbuf.erase(c.inbuf.begin(), c.inbuf.begin() + static_cast<ptrdiff_t>(pos));
    }

    // ---- scripts ----

    void TriggerScript(Conn& c) {
        if (!c.script || c.scriptStarted) return;
        c.scriptStarted = true;
        c.cursor = 0;
        AdvanceScript(c);
    }

    void AdvanceScript(Conn& c) {
        if (!c.scriptStarted || c.scriptDone) return;
        const std::vector<ScriptStep>& steps = c.script->steps;
        while (!c.closed && c.cursor < steps.size()) {
            if (c.writeInFlight || !c.writeQueue.empty() || c.resumeAt) return;
            const ScriptStep& step = steps[c.cursor++];
            switch (step.kind) {
            case ScriptStep::Kind::Write:
                QueueWrite(c, step.bytes, true);
                break;
            case ScriptStep::Kind::Pause:
                c.resumeAt = Clock::now() + step.pause;
                return;
            case ScriptStep::Kind::Close:
                CloseConn(c, ConnectionState::ClosedByHost, 0, false);
                return;
            case ScriptStep::Kind::Reset:
                CloseConn(c, ConnectionState::ResetByHost, 0, true);
                return;
            case ScriptStep::Kind::Stall:
                c.stalled = true;
                Update(c.index, [](ConnectionInfo& info) { info.stalled = true; });
                break;
            case ScriptStep::Kind::StopReading:
            case ScriptStep::Kind::ResumeReading:
                c.readStopped = step.kind == ScriptStep::Kind::StopReading;
                Update(c.index, [&](ConnectionInfo& info) { info.readingStopped = c.readStopped; });
                if (!c.readStopped && !c.readPosted) StartRead(c);
                break;
            }
        }
        if (c.closed || c.cursor < steps.size()) return;
        c.scriptDone = true;
        if (c.readHeld) {
            c.readHeld = false;
            StartRead(c);
        }
    }

    // ---- transport I/O ----

    bool QueueWrite(Conn& c, std::vector<uint8_t> bytes, bool fromScript) {
        if (c.closed || (c.stalled && !fromScript) || bytes.empty()) return false;
        c.writeQueue.push_back(std::move(bytes));
        if (!c.writeInFlight) StartWrite(c);
        return true;
    }

    void StartWrite(Conn& c) {
        if (c.closed || c.writeInFlight || c.writeQueue.empty()) return;
        c.writing = std::move(c.writeQueue.front());
        c.writeQueue.pop_front();
        c.writeOp.ov = OVERLAPPED{};
        bool started;
        if (c.transport == LinkTransport::Pipe) {
            started = ::WriteFile(c.pipe.get(), c.writing.data(), static_cast<DWORD>(c.writing.size()),
                                  nullptr, &c.writeOp.ov) ||
                      ::GetLastError() == ERROR_IO_PENDING;
        } else {
            WSABUF buf{static_cast<ULONG>(c.writing.size()), reinterpret_cast<char*>(c.writing.data())};
            started = ::WSASend(c.sock.get(), &buf, 1, nullptr, 0, &c.writeOp.ov, nullptr) == 0 ||
                      ::WSAGetLastError() == WSA_IO_PENDING;
        }
        if (!started) {
            CloseConn(c, ConnectionState::ClosedByPeer, ::GetLastError(), false);
            return;
        }
        c.writeInFlight = true;
        ++c.pending;
    }

    void StartRead(Conn& c) {
        if (c.closed || c.readHeld || c.readStopped || c.readPosted) return;
        size_t room = c.readBuf.size();
        if (c.script && !c.scriptStarted && c.script->trigger == ScriptTrigger::BytesReceived) {
            uint64_t left = c.script->count > c.bytesReceived ? c.script->count - c.bytesReceived : 0;
            if (left == 0) {
                c.readHeld = true;
                TriggerScript(c);
                return;
            }
            room = static_cast<size_t>(std::min<uint64_t>(room, left));
        }
        c.readOp.ov = OVERLAPPED{};
        bool started;
        if (c.transport == LinkTransport::Pipe) {
            started = ::ReadFile(c.pipe.get(), c.readBuf.data(), static_cast<DWORD>(room), nullptr,
                                 &c.readOp.ov) ||
                      ::GetLastError() == ERROR_IO_PENDING;
        } else {
            WSABUF buf{static_cast<ULONG>(room), reinterpret_cast<char*>(c.readBuf.data())};
            DWORD flags = 0;
            started = ::WSARecv(c.sock.get(), &buf, 1, nullptr, &flags, &c.readOp.ov, nullptr) == 0 ||
                      ::WSAGetLastError() == WSA_IO_PENDING;
        }
        if (!started) {
            CloseConn(c, ConnectionState::ClosedByPeer, ::GetLastError(), false);
            return;
        }
        ++c.pending;
        c.readPosted = true;
    }

    // Closes the handle now; operations in flight come back cancelled and the
    // object is freed when the last one has.
    void CloseConn(Conn& c, ConnectionState state, uint32_t status, bool reset) {
        if (c.closed) return;
        c.closed = true;
        if (c.index != SIZE_MAX) SetState(c.index, state, status);
        if (c.transport == LinkTransport::Pipe) {
            c.blockerClient.reset();
            if (c.pipe) {
                // A disconnect throws away what the client has not read; a plain
                // close leaves it readable before the client sees the end.
                if (reset) ::DisconnectNamedPipe(c.pipe.get());
                ::CancelIoEx(c.pipe.get(), nullptr);
                c.pipe.reset();
                if (pipeInstanceCount > 0) --pipeInstanceCount;
            }
            if (listening == &c) listening = nullptr;
            if (!stopping) EnsureListening();
        } else if (c.sock) {
            if (reset) {
                linger hard{1, 0};
                ::setsockopt(c.sock.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                             sizeof hard);
            } else {
                ::shutdown(c.sock.get(), SD_SEND);
            }
            c.sock.reset();
        }
    }

    // Frees a closed object whose operations have all come back.
    void MaybeFree(Conn& c) {
        if (!c.closed || c.pending > 0) return;
        auto it = byIndex.find(c.index);
        if (it != byIndex.end() && it->second == &c) byIndex.erase(it);
        blockers.erase(std::remove(blockers.begin(), blockers.end(), &c), blockers.end());
        owned.erase(&c);
    }

    // ---- pipe instances ----

    bool EnsureListening() {
        if (pipeName.empty() || listening || stopping) return true;
        if (pipeInstanceCount >= options.pipeInstances) return true;
        DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
        // The first instance must be ours: another server on the name is an error.
        if (firstInstance) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
        HANDLE h = ::CreateNamedPipeW(pipeName.c_str(), openMode,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                      options.pipeInstances, kPipeBufferSize, kPipeBufferSize, 0,
                                      nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            Fail(Win32Message("CreateNamedPipeW", ::GetLastError()));
            return false;
        }
        firstInstance = false;
        auto owner = std::make_unique<Conn>();
        Conn& c = *owner;
        c.transport = LinkTransport::Pipe;
        c.pipe.reset(h);
        if (!::CreateIoCompletionPort(h, port.get(), 0, 0)) {
            Fail(Win32Message("CreateIoCompletionPort", ::GetLastError()));
            return false;
        }
        owned.emplace(&c, std::move(owner));
        ++pipeInstanceCount;
        listening = &c;
        if (::ConnectNamedPipe(h, &c.connectOp.ov)) {
            ++c.pending;  // done at once; its completion still arrives
        } else {
            DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                ++c.pending;
            } else if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
                // A client came between create and connect: no completion. With
                // ERROR_NO_DATA it has closed its end again already; it was a
                // connection all the same, and its first read ends it. A
                // completion is posted in place of the one that will not come,
                // so that this client is recorded after the connection whose
                // handling created the instance: connections keep their order.
                c.connectOp.ov.Internal = 0;
                c.connectOp.ov.InternalHigh = 0;
                ++c.pending;
                if (!::PostQueuedCompletionStatus(port.get(), 0, 0, &c.connectOp.ov)) {
                    --c.pending;
                    OnPipeConnected(c);
                }
            } else {
                Fail(Win32Message("ConnectNamedPipe", error));
                CloseConn(c, ConnectionState::ClosedByHost, error, false);
                MaybeFree(c);
                return false;
            }
        }
        return true;
    }

    void OnPipeConnected(Conn& c) {
        if (listening == &c) listening = nullptr;
        if (c.blocker || c.closed) return;
        // The next instance before anything of this one: a client that sees
        // this connection recorded may open the pipe at once, and must find
        // an instance listening.
        EnsureListening();
        ULONG pid = 0;
        ::GetNamedPipeClientProcessId(c.pipe.get(), &pid);
        size_t index = Register(c, LinkTransport::Pipe, pid);
        byIndex[index] = &c;
        StartConnection(c);
    }

    void StartConnection(Conn& c) {
        if (c.script && c.script->trigger == ScriptTrigger::Accepted) TriggerScript(c);
        StartRead(c);
    }

    void HoldBusy(std::chrono::milliseconds hold) {
        EnsureListening();
        while (listening) {
            Conn& instance = *listening;
            HANDLE client = ::CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
            if (client == INVALID_HANDLE_VALUE) break;  // a real client took it first
            instance.blocker = true;
            instance.blockerClient.reset(client);
            blockers.push_back(&instance);
            listening = nullptr;
            if (!EnsureListening()) break;
        }
        busyReleaseAt = Clock::now() + hold;
    }

    void FreeBlocker() {
        if (blockers.empty()) return;
        Conn& c = *blockers.front();
        blockers.pop_front();
        CloseConn(c, ConnectionState::ClosedByHost, 0, false);
        MaybeFree(c);
    }

    // ---- TCP ----

    bool StartListener(Listener& l, int family, LinkTransport transport, bool required) {
        l.family = family;
        l.transport = transport;
        l.sock.reset(::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
        if (!l.sock) {
            if (required) Fail(Win32Message("WSASocketW", ::WSAGetLastError()));
            return false;
        }
        sockaddr_storage address{};
        int length;
        if (family == AF_INET) {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        if (::bind(l.sock.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(l.sock.get(), SOMAXCONN) != 0 ||
            ::getsockname(l.sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (required) Fail(Win32Message("bind/listen", ::WSAGetLastError()));
            l.sock.reset();
            return false;
        }
        l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        if (!acceptEx) {
            GUID guid = WSAID_ACCEPTEX;
            DWORD bytes = 0;
            if (::WSAIoctl(l.sock.get(), SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid,
                           &acceptEx, sizeof acceptEx, &bytes, nullptr, nullptr) != 0) {
                Fail(Win32Message("WSAIoctl(AcceptEx)", ::WSAGetLastError()));
                l.sock.reset();
                return false;
            }
        }
        if (!::CreateIoCompletionPort(reinterpret_cast<HANDLE>(l.sock.get()), port.get(), 0, 0)) {
            Fail(Win32Message("CreateIoCompletionPort", ::GetLastError()));
            l.sock.reset();
            return false;
        }
        return PostAccept(l);
    }

    bool PostAccept(Listener& l) {
        if (!l.sock || stopping) return false;
        l.acceptSock.reset(
            ::WSASocketW(l.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
        if (!l.acceptSock) return false;
        l.acceptOp.ov = OVERLAPPED{};
        DWORD bytes = 0;
        DWORD slot = sizeof(sockaddr_in6) + 16;
        if (!acceptEx(l.sock.get(), l.acceptSock.get(), l.addresses, 0, slot, slot, &bytes,
                      &l.acceptOp.ov) &&
            ::WSAGetLastError() != ERROR_IO_PENDING) {
            Fail(Win32Message("AcceptEx", ::WSAGetLastError()));
            l.acceptSock.reset();
            return false;
        }
        l.pending = true;
        return true;
    }

    void OnAccepted(Listener& l, bool ok) {
        l.pending = false;
        if (ok && !stopping) {
            SOCKET listenSocket = l.sock.get();
            ::setsockopt(l.acceptSock.get(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                         reinterpret_cast<const char*>(&listenSocket), sizeof listenSocket);
            auto owner = std::make_unique<Conn>();
            Conn& c = *owner;
            c.transport = l.transport;
            c.sock = std::move(l.acceptSock);
            if (::CreateIoCompletionPort(reinterpret_cast<HANDLE>(c.sock.get()), port.get(), 0, 0)) {
                owned.emplace(&c, std::move(owner));
                size_t index = Register(c, l.transport, 0);
                byIndex[index] = &c;
                StartConnection(c);
            }
        }
        l.acceptSock.reset();
        if (!stopping) PostAccept(l);
    }

    // ---- the I/O thread ----

    void OnCompletion(IoOp& op, bool ok, DWORD bytes) {
        if (op.kind == OpKind::Accept) {
            OnAccepted(*op.listener, ok);
            return;
        }
        Conn& c = *op.conn;
        --c.pending;
        // The OVERLAPPED block holds the NTSTATUS on Windows and under Wine alike.
        uint32_t status = static_cast<uint32_t>(op.ov.Internal);
        switch (op.kind) {
        case OpKind::Connect:
            if (ok) OnPipeConnected(c);
            else CloseConn(c, ConnectionState::ClosedByPeer, status, false);
            break;
        case OpKind::Read:
            c.readPosted = false;
            if (!ok || bytes == 0) {
                CloseConn(c, ConnectionState::ClosedByPeer, ok ? 0 : status, false);
                break;
            }
            c.bytesReceived += bytes;
            Update(c.index, [&](ConnectionInfo& info) { info.bytesReceived = c.bytesReceived; });
            c.inbuf.insert(c.inbuf.end(), c.readBuf.begin(), c.readBuf.begin() + bytes);
            FrameRequests(c);
            StartRead(c);
            break;
        case OpKind::Write:
            c.writeInFlight = false;
            c.writing.clear();
            if (!ok) {
                CloseConn(c, ConnectionState::ClosedByPeer, status, false);
                break;
            }
            Update(c.index, [&](ConnectionInfo& info) { info.bytesSent += bytes; });
            StartWrite(c);
            AdvanceScript(c);
            break;
        case OpKind::Accept:
            break;
        }
        MaybeFree(c);
    }

    void DoTick() {
        LinkRecording::TickEvents tick = recording.Tick();
        for (auto [index, eventId] : tick.events) {
            Route(index, BuildEventMessage(eventId, static_cast<uint32_t>(tick.tick)));
        }
    }

    void RunTimers() {
        Clock::time_point now = Clock::now();
        if (options.tickInterval.count() > 0 && !stopping && now >= nextTick) {
            DoTick();
            nextTick += options.tickInterval;
            if (nextTick <= now) nextTick = now + options.tickInterval;
        }
        if (busyReleaseAt && now >= *busyReleaseAt) {
            busyReleaseAt.reset();
            FreeBlocker();
        }
        std::vector<Conn*> due;
        for (auto& [ptr, owner] : owned) {
            if (ptr->resumeAt && now >= *ptr->resumeAt) due.push_back(ptr);
        }
        for (Conn* c : due) {
            c->resumeAt.reset();
            AdvanceScript(*c);
            MaybeFree(*c);
        }
    }

    DWORD NextTimeout() const {
        std::optional<Clock::time_point> next;
        auto consider = [&](Clock::time_point t) {
            if (!next || t < *next) next = t;
        };
        if (options.tickInterval.count() > 0 && !stopping) consider(nextTick);
        if (busyReleaseAt) consider(*busyReleaseAt);
        for (const auto& [ptr, owner] : owned) {
            if (ptr->resumeAt) consider(*ptr->resumeAt);
        }
        if (stopping) consider(Clock::now() + std::chrono::milliseconds(50));
        if (!next) return INFINITE;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return wait <= 0 ? 0 : static_cast<DWORD>(wait);
    }

    void BeginStop() {
        stopping = true;
        busyReleaseAt.reset();
        std::vector<Conn*> all;
        for (auto& [ptr, owner] : owned) all.push_back(ptr);
        for (Conn* c : all) CloseConn(*c, ConnectionState::ClosedByHost, 0, false);
        for (Conn* c : all) MaybeFree(*c);
        tcp4.sock.reset();
        tcp6.sock.reset();
    }

    void Loop() {
        ioThreadId = ::GetCurrentThreadId();
        nextTick = Clock::now() + options.tickInterval;
        std::optional<Clock::time_point> drainUntil;
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* ov = nullptr;
            BOOL ok = ::GetQueuedCompletionStatus(port.get(), &bytes, &key, &ov, NextTimeout());
            if (ov) {
                OnCompletion(*OpFromOverlapped(ov), ok != FALSE, bytes);
            } else if (ok && key != 0) {
                std::unique_ptr<std::function<void()>> command(
                    reinterpret_cast<std::function<void()>*>(key));
                (*command)();
            }
            RunTimers();
            if (stopping) {
                if (!drainUntil) drainUntil = Clock::now() + kStopDrain;
                bool idle = owned.empty() && !tcp4.pending && !tcp6.pending;
                if (idle || Clock::now() >= *drainUntil) break;
            }
        }
        // Commands posted while stopping still run, so that no caller waits forever.
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* ov = nullptr;
            if (!::GetQueuedCompletionStatus(port.get(), &bytes, &key, &ov, 0) && !ov) break;
            if (!ov && key != 0) {
                std::unique_ptr<std::function<void()>> command(
                    reinterpret_cast<std::function<void()>*>(key));
                (*command)();
            }
        }
        ioThreadId = 0;
    }

    // ---- registry ----

    bool Publish(const wchar_t* value, uint16_t number) {
        UniqueRegKey key;
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, hostsim::kRegistryKey, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
            return false;
        }
        std::wstring text = std::to_wstring(number);
        return ::RegSetValueExW(key.get(), value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) ==
               ERROR_SUCCESS;
    }

    void Unpublish() {
        UniqueRegKey key;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, hostsim::kRegistryKey, 0, KEY_SET_VALUE, key.put()) !=
            ERROR_SUCCESS) {
            return;
        }
        if (published4) ::RegDeleteValueW(key.get(), hostsim::kPortValueIPv4);
        if (published6) ::RegDeleteValueW(key.get(), hostsim::kPortValueIPv6);
        published4 = published6 = false;
    }
};

// ---- script steps ----

ScriptStep ScriptStep::Write(std::vector<uint8_t> bytes) {
    ScriptStep step;
    step.kind = Kind::Write;
    step.bytes = std::move(bytes);
    return step;
}
ScriptStep ScriptStep::Pause(std::chrono::milliseconds pause) {
    ScriptStep step;
    step.kind = Kind::Pause;
    step.pause = pause;
    return step;
}
ScriptStep ScriptStep::Close() {
    ScriptStep step;
    step.kind = Kind::Close;
    return step;
}
ScriptStep ScriptStep::Reset() {
    ScriptStep step;
    step.kind = Kind::Reset;
    return step;
}
ScriptStep ScriptStep::Stall() {
    ScriptStep step;
    step.kind = Kind::Stall;
    return step;
}
ScriptStep ScriptStep::StopReading() {
    ScriptStep step;
    step.kind = Kind::StopReading;
    return step;
}
ScriptStep ScriptStep::ResumeReading() {
    ScriptStep step;
    step.kind = Kind::ResumeReading;
    return step;
}
ScriptStep ScriptStep::ZeroPadding(size_t count) { return Write(std::vector<uint8_t>(count, 0)); }
ScriptStep ScriptStep::BadLength(uint32_t length) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &length, 4);
    return Write(std::move(bytes));
}

std::vector<ScriptStep> WriteInPieces(const std::vector<uint8_t>& bytes,
                                      const std::vector<size_t>& pieceSizes,
                                      std::chrono::milliseconds pause) {
    std::vector<ScriptStep> steps;
    size_t pos = 0;
    auto add = [&](size_t length) {
        if (!steps.empty() && pause.count() > 0) steps.push_back(ScriptStep::Pause(pause));
        steps.push_back(ScriptStep::Write(std::vector<uint8_t>(
            bytes.begin() + static_cast<ptrdiff_t>(pos), bytes.begin() + static_cast<ptrdiff_t>(pos + length))));
        pos += length;
    };
    for (size_t size : pieceSizes) {
        size_t length = std::min(size, bytes.size() - pos);
        if (length == 0) break;
        add(length);
    }
    if (pos < bytes.size()) add(bytes.size() - pos);
    return steps;
}

// ---- LinkServer ----

LinkServer::LinkServer(LinkServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

LinkServer::~LinkServer() { Stop(); }

bool LinkServer::Start() {
    Impl& s = *impl_;
    if (s.running) return true;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        s.Fail("WSAStartup failed");
        return false;
    }
    s.wsaStarted = true;
    s.stopping = false;
    s.firstInstance = true;
    s.port.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    bool ok = s.port.valid();
    if (!ok) s.Fail(Win32Message("CreateIoCompletionPort", ::GetLastError()));
    // Set up on this thread before the I/O thread exists: nothing completes
    // into the port until the loop reads it, and failures are reported here.
    if (ok && !s.pipeName.empty()) {
        // Another server on the name would take our clients. The first-instance
        // flag should refuse it, but Wine ignores that flag; a zero-wait probe
        // works on both: "not found" is the only answer of a free name.
        if (::WaitNamedPipeW(s.pipeName.c_str(), NMPWAIT_NOWAIT) ||
            ::GetLastError() != ERROR_FILE_NOT_FOUND) {
            s.Fail("the pipe name is already served by another server");
            ok = false;
        } else {
            ok = s.EnsureListening();
        }
    }
    if (ok && s.options.tcp) {
        ok = s.StartListener(s.tcp4, AF_INET, LinkTransport::Tcp4, true);
        if (ok) s.StartListener(s.tcp6, AF_INET6, LinkTransport::Tcp6, false);
        s.port4 = s.tcp4.port;
        s.port6 = s.tcp6.sock ? s.tcp6.port : 0;
    }
    if (ok && s.options.publishPorts) {
        if (s.port4) s.published4 = s.Publish(hostsim::kPortValueIPv4, s.port4);
        if (s.port6) s.published6 = s.Publish(hostsim::kPortValueIPv6, s.port6);
    }
    if (!ok) {
        s.running = true;  // lets Stop drain what was set up
        s.io = std::thread([&s] { s.Loop(); });
        Stop();
        return false;
    }
    s.running = true;
    s.io = std::thread([&s] { s.Loop(); });
    return true;
}

void LinkServer::Stop() {
    Impl& s = *impl_;
    if (!s.running) return;
    s.Post([&s] { s.BeginStop(); });
    if (s.io.joinable()) s.io.join();
    s.running = false;
    s.port.reset();
    s.tcp4.Clear();
    s.tcp6.Clear();
    s.listening = nullptr;
    s.pipeInstanceCount = 0;
    s.owned.clear();
    s.byIndex.clear();
    s.blockers.clear();
    if (s.options.removePortsOnStop) s.Unpublish();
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
    s.RunSync([&] {
        auto it = s.byIndex.find(connection);
        if (it == s.byIndex.end() || it->second->closed) return;
        Conn& c = *it->second;
        found = true;
        c.script = std::move(script);
        c.scriptStarted = c.scriptDone = false;
        c.cursor = 0;
        c.resumeAt.reset();
        if (c.script->trigger == ScriptTrigger::Accepted) s.TriggerScript(c);
        else if (c.script->trigger == ScriptTrigger::BytesReceived &&
                 c.bytesReceived >= c.script->count) {
            s.TriggerScript(c);
        }
        s.MaybeFree(c);
    });
    return found;
}

bool LinkServer::HoldPipeBusy(std::chrono::milliseconds hold) {
    Impl& s = *impl_;
    if (s.pipeName.empty() || !s.running) return false;
    s.RunSync([&] { s.HoldBusy(hold); });
    return true;
}

void LinkServer::ReleasePipe() {
    Impl& s = *impl_;
    s.RunSync([&] {
        s.busyReleaseAt.reset();
        while (!s.blockers.empty()) s.FreeBlocker();
    });
}

void LinkServer::Tick() {
    Impl& s = *impl_;
    s.RunSync([&] { s.DoTick(); });
}

bool LinkServer::Send(size_t connection, std::vector<uint8_t> message) {
    Impl& s = *impl_;
    bool taken = false;
    s.RunSync([&] { taken = s.Route(connection, std::move(message)); });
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

void LinkServer::SubmitRequest(size_t connection, const uint8_t* data, size_t size,
                               LinkTransport via) {
    impl_->HandleRequest(connection, data, size, via, nullptr);
}

}  // namespace host
