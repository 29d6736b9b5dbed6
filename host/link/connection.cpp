// A stream connection over its transport; see connection.h.
#include "connection.h"

namespace host {

// Runs one stream on overlapped operations: Read and Write post them, and each completion comes
// back to OnIoComplete, which tells the handler and starts the next queued write. Reads are not
// reposted here, so the handler must call Read again for more data. Failed starts, failed
// completions and the peer's end of stream all go through Close.
Connection::Connection(std::unique_ptr<StreamTransport> stream, ConnectionHandler& handler)
    : stream_(std::move(stream)), handler_(handler) {
    readOp_.target = writeOp_.target = this;
}

void Connection::Read(size_t room) {
    if (closed_ || readPosted_) return;
    room = std::min(room, readBuf_.size());
    readOp_.ov = OVERLAPPED{};
    if (DWORD error = stream_->StartRead(readBuf_.data(), room, readOp_.ov)) {
        Close(ConnectionState::ClosedByPeer, error, false);
        return;
    }
    ++pending_;
    readPosted_ = true;
}

bool Connection::Write(std::vector<uint8_t> bytes) {
    if (closed_ || bytes.empty()) return false;
    writeQueue_.push_back(std::move(bytes));
    if (!writeInFlight_) StartWrite();
    return true;
}

void Connection::StartWrite() {
    if (closed_ || writeInFlight_ || writeQueue_.empty()) return;
    // Moved into a member because the buffer must stay in place until the completion arrives.
    writing_ = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    writeOp_.ov = OVERLAPPED{};
    if (DWORD error = stream_->StartWrite(writing_.data(), writing_.size(), writeOp_.ov)) {
        Close(ConnectionState::ClosedByPeer, error, false);
        return;
    }
    writeInFlight_ = true;
    ++pending_;
}

void Connection::Close(ConnectionState state, uint32_t status, bool reset) {
    if (closed_) return;
    closed_ = true;
    // Recorded before the transport goes: a pipe's close makes the next
    // instance, and a client that then connects sees this one ended.
    handler_.OnClosing(*this, state, status);
    stream_->Close(reset);
}

void Connection::OnIoComplete(IoOp& op, bool ok, DWORD bytes) {
    --pending_;
    if (&op == &readOp_) {
        // Cleared before OnReceived so the handler can call Read from inside it; that read reuses
        // readBuf_, so the handler must be done with the data first.
        readPosted_ = false;
        // A successful read of zero bytes is the peer's orderly end, reported with status 0.
        if (!ok || bytes == 0) {
            Close(ConnectionState::ClosedByPeer, ok ? 0 : op.Status(), false);
        } else {
            bytesReceived_ += bytes;
            handler_.OnReceived(*this, readBuf_.data(), bytes);
        }
    } else {
        writeInFlight_ = false;
        writing_.clear();
        if (!ok) {
            Close(ConnectionState::ClosedByPeer, op.Status(), false);
        } else {
            handler_.OnSent(*this, bytes);
            StartWrite();
            handler_.OnWriteDone(*this);
        }
    }
    // Last: the handler may free this object.
    if (finished()) handler_.OnFinished(*this);
}

}  // namespace host
