// One accepted connection of the link server and the protocol state around
// it: the connection, its script, and the received bytes not yet cut into
// requests by their length prefix.
//
// Threads: I/O loop thread only. Ownership: the server owns each session and
// frees it, through SessionOwner::Reap, once its connection is finished
// (closed, and no operation in flight); a session never frees itself.
#pragma once

#include "connection.h"
#include "io_loop.h"
#include "link_recording.h"
#include "script_runner.h"

#include <optional>

namespace host {

struct Session;

// What a session asks of the server that owns it.
class SessionOwner {
public:
    // One whole request framed from the session's stream. False when the
    // recording does not know the connection (then it does not count).
    virtual bool OnRequest(Session& s, const uint8_t* data, size_t size) = 0;
    // The bytes from a length prefix the host refuses to the end of what has
    // arrived; the session closes its connection right after.
    virtual void OnRefusedLength(Session& s, const uint8_t* data, size_t size) = 0;
    // Frees `s` if its connection is finished; the caller's last use of `s`.
    virtual void Reap(Session& s) = 0;

protected:
    ~SessionOwner() = default;
};

struct Session final : ConnectionHandler, ScriptActions {
    Session(SessionOwner& server, IoLoop& ioLoop, LinkRecording& record,
            std::unique_ptr<StreamTransport> stream, LinkTransport via, size_t at)
        : owner(server), loop(ioLoop), recording(record), conn(std::move(stream), *this),
          transport(via), index(at) {}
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

    SessionOwner& owner;
    IoLoop& loop;
    LinkRecording& recording;
    Connection conn;
    const LinkTransport transport;
    const size_t index;
    ScriptRunner script;

private:
    // Cuts `inbuf` into requests; a length outside the protocol's bounds
    // closes the connection as a bad frame.
    void FrameRequests();
    // Counts a handled request; the script may wait for a number of them.
    void RequestHandled();

    std::vector<uint8_t> inbuf;  // received bytes not yet framed as requests
    size_t requestsHandled = 0;
    bool stalled = false;
    bool readHeld = false;     // BytesReceived reached: no reads until the steps ran
    bool readStopped = false;  // a StopReading step: no reads until ResumeReading
    std::optional<IoLoop::TimerId> resumeTimer;
};

}  // namespace host
