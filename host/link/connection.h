// A stream connection of the link server: reads, writes and a close over an
// abstract transport (a pipe instance or an accepted socket), so that nothing
// above it branches on which one it is.
//
// Threads: I/O loop thread only. Invariants: at most one read and one write
// are in flight; `pending_` counts them; once closed, nothing new starts, and
// the handler hears OnFinished when the last operation has come back, after
// which it may free the connection.
#pragma once

#include "io_loop.h"
#include "link_transport.h"
#include "recording.h"

#include <deque>
#include <memory>
#include <vector>

namespace host {

// The system side of one stream. Start calls return 0 when the operation was
// started (or completed at once: its completion still arrives), else the
// system error.
class StreamTransport {
public:
    virtual ~StreamTransport() = default;
    virtual DWORD StartRead(uint8_t* data, size_t room, OVERLAPPED& ov) = 0;
    virtual DWORD StartWrite(const uint8_t* data, size_t size, OVERLAPPED& ov) = 0;
    // Ends the stream now; operations in flight come back cancelled. `reset`
    // discards what the peer has not read yet.
    virtual void Close(bool reset) = 0;
};

// Where a listener hands a stream it accepted.
class StreamAcceptor {
public:
    virtual void OnAccepted(std::unique_ptr<StreamTransport> stream, LinkTransport transport,
                            uint32_t processId) = 0;

protected:
    ~StreamAcceptor() = default;
};

class Connection;

class ConnectionHandler {
public:
    virtual void OnReceived(Connection& c, const uint8_t* data, size_t size) = 0;
    virtual void OnSent(Connection& c, DWORD bytes) = 0;      // before the next write starts
    virtual void OnWriteDone(Connection& c) = 0;              // after it did
    virtual void OnClosing(Connection& c, ConnectionState state, uint32_t status) = 0;
    // Closed, and every operation came back: the handler may free `c` now.
    virtual void OnFinished(Connection& c) = 0;

protected:
    ~ConnectionHandler() = default;
};

class Connection final : public IoTarget {
public:
    static constexpr size_t kReadChunk = 4096;

    Connection(std::unique_ptr<StreamTransport> stream, ConnectionHandler& handler);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool closed() const { return closed_; }
    bool reading() const { return readPosted_; }
    bool writesIdle() const { return !writeInFlight_ && writeQueue_.empty(); }
    bool finished() const { return closed_ && pending_ == 0; }
    uint64_t bytesReceived() const { return bytesReceived_; }

    // Posts one read of at most `room` bytes unless one is in flight.
    void Read(size_t room);
    // Queues a write; false when closed or empty.
    bool Write(std::vector<uint8_t> bytes);
    void Close(ConnectionState state, uint32_t status, bool reset);

    void OnIoComplete(IoOp& op, bool ok, DWORD bytes) override;

private:
    void StartWrite();

    std::unique_ptr<StreamTransport> stream_;
    ConnectionHandler& handler_;
    IoOp readOp_, writeOp_;
    int pending_ = 0;
    bool closed_ = false;

    std::vector<uint8_t> readBuf_ = std::vector<uint8_t>(kReadChunk);
    bool readPosted_ = false;
    uint64_t bytesReceived_ = 0;

    std::deque<std::vector<uint8_t>> writeQueue_;
    std::vector<uint8_t> writing_;  // the write in flight
    bool writeInFlight_ = false;
};

}  // namespace host
