#include "session.h"

#include "wire_server.h"

#include <algorithm>

namespace host {

void Session::OnReceived(Connection& c, const uint8_t* data, size_t size) {
    recording.Update(index, [&](ConnectionInfo& info) { info.bytesReceived = c.bytesReceived(); });
    inbuf.insert(inbuf.end(), data, data + size);
    FrameRequests();
    Read();
}

void Session::FrameRequests() {
    size_t pos = 0;
    while (!conn.closed() && inbuf.size() - pos >= 4) {
        uint32_t length = ReadU32(inbuf.data(), pos);
        if (RefuseLength(length) != LengthRefusal::None) {
            owner.OnRefusedLength(*this, inbuf.data() + pos, inbuf.size() - pos);
            recording.Update(index, [](ConnectionInfo& info) { ++info.badFrames; });
            conn.Close(ConnectionState::ClosedByHost, 0, false);
            return;
        }
        if (inbuf.size() - pos < length) break;
        if (owner.OnRequest(*this, inbuf.data() + pos, length)) RequestHandled();
        pos += length;
    }
    if (!conn.closed()) inbuf.erase(inbuf.begin(), inbuf.begin() + static_cast<ptrdiff_t>(pos));
}

void Session::RequestHandled() {
    ++requestsHandled;
    const ConnectionScript* waiting = script.script();
    if (waiting && waiting->trigger == ScriptTrigger::AfterRequest && requestsHandled == waiting->count) {
        script.Trigger(*this);
    }
}

void Session::OnSent(Connection&, DWORD bytes) {
    recording.Update(index, [&](ConnectionInfo& info) { info.bytesSent += bytes; });
}

void Session::OnWriteDone(Connection&) { script.Advance(*this); }

void Session::OnClosing(Connection&, ConnectionState state, uint32_t status) {
    recording.SetState(index, state, status);
}

void Session::OnFinished(Connection&) {
    CancelPause();
    owner.Reap(*this);
}

void Session::Pause(std::chrono::milliseconds pause) {
    // The timer id is cleared before Advance, which may start another pause and store a new id.
    // Reap comes last, as nothing may use the session after it.
    resumeTimer = loop.SetTimer(Clock::now() + pause, [this] {
        resumeTimer.reset();
        script.Advance(*this);
        owner.Reap(*this);
    });
}

void Session::CancelPause() {
    if (resumeTimer) loop.CancelTimer(*resumeTimer);
    resumeTimer.reset();
}

void Session::Close(bool reset) {
    conn.Close(reset ? ConnectionState::ResetByHost : ConnectionState::ClosedByHost, 0, reset);
}

void Session::Stall() {
    stalled = true;
    recording.Update(index, [](ConnectionInfo& info) { info.stalled = true; });
}

void Session::SetReadingStopped(bool stopped) {
    readStopped = stopped;
    recording.Update(index, [&](ConnectionInfo& info) { info.readingStopped = stopped; });
    if (!readStopped && !conn.reading()) Read();
}

// Lifts the hold that Read set when it triggered the script.
void Session::Finished() {
    if (readHeld) {
        readHeld = false;
        Read();
    }
}

void Session::Read() {
    if (conn.closed() || readHeld || readStopped || conn.reading()) return;
    size_t room = Connection::kReadChunk;
    // Reads are cut so that they stop exactly at the script's count: with a count of 100 and 40
    // received, at most 60 more are asked for. At 100 reading is held and the script runs.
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

}  // namespace host
