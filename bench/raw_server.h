// The benchmark's own peer of the link: a server on a named pipe and on TCP
// loopback (IPv4, IPv6) that answers the opening request and then does one
// job at a time on each connection, as fast as blocking calls let it: write
// pre-built bytes back to back, read a given number of bytes, or play the
// host's side of a ping-pong. It is the same sender for the client and for
// the baseline of every row, and it does no work per message beyond its
// system calls.
//
// Each connection (a Peer) has a thread of its own, made when the listening
// slot is prepared (Listen), before the connecting side runs. So nothing of
// the server is allocated while a timed stretch or a heap census runs: the
// reply is built in advance and the read buffer exists with the peer.
//
// Threads: the Peer's thread owns its handle and does all its I/O; the bench
// thread posts jobs (one at a time) and waits for them. A job's fields are
// written before its event is set and read after it, so the event orders them.
#pragma once

#include "blocking_stream.h"
#include "loopback_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

enum class Transport { Pipe, Tcp4, Tcp6 };
const char* TransportName(Transport transport);

// What the server's listeners bind (port 0) and the raw links connect to.
using host::LoopbackAddress;

class Peer {
public:
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // True once a connection was accepted and its opening request answered.
    bool WaitConnected(DWORD timeoutMs);

    // Jobs. Each starts at once on the peer's thread; Wait() says whether it
    // finished (true) or failed or ran out of time (false).
    // Writes `bytes` `repeat` times, in writes of at most `chunk` bytes.
    void StartSend(const std::vector<uint8_t>* bytes, size_t chunk, uint32_t repeat);
    // Reads until `total` bytes have arrived.
    void StartReceive(uint64_t total);
    // `rounds` times: writes `out`, then reads exactly `inSize` bytes.
    void StartPingPong(const std::vector<uint8_t>* out, size_t inSize, uint32_t rounds);
    // A two-way flood: writes `bytes` (`perBuffer` messages) back to back,
    // `repeat` times or, with `repeat` 0, until `durationMs` have passed,
    // while a second thread reads `answerSize` bytes for every message
    // written. A flood by duration ends with one more message, so that the
    // reader, which may have caught up and be waiting in a read, is woken by
    // its answer. The job is done once every answer has been read.
    // (Two threads on one synchronous pipe handle: Wine does not serialise
    // their calls; Windows would, and needs an overlapped instance for this.)
    void StartFlood(const std::vector<uint8_t>* bytes, uint32_t perBuffer, size_t answerSize,
                    uint32_t repeat, DWORD durationMs);
    bool Wait(DWORD timeoutMs);

    uint64_t bytesReceived() const { return bytesReceived_.load(); }
    // The flood under way or last run: messages written so far, whether the
    // writes are over, and the seconds from its start to its last write and
    // to its last answer read (0 until then). StartFlood resets them all
    // before it posts the job, so that none is the last flood's once it returns.
    uint64_t floodMessages() const { return floodMessages_.load(); }
    bool floodWritten() const { return floodWritten_.load(); }
    double floodWriteSeconds() const { return floodWriteSeconds_.load(); }
    double floodReadSeconds() const { return floodReadSeconds_.load(); }
    // Bytes the reader had read when the writes ended.
    uint64_t floodReadAtWriteEnd() const { return floodReadAtWriteEnd_.load(); }
    uint64_t floodBytesRead() const { return floodBytesRead_.load(); }

private:
    friend class RawServer;
    enum class Job { None, Send, Receive, PingPong, Flood, Stop };
    // What the bench thread asks for; the fields a kind does not use stay 0.
    struct JobOrder {
        Job kind = Job::None;
        const std::vector<uint8_t>* data = nullptr;  // Send, PingPong, Flood: the bytes written
        size_t chunk = 0;    // Send: the largest write
        size_t inSize = 0;   // PingPong: the bytes read back each round; Flood: per message
        uint64_t count = 0;  // Send, PingPong, Flood: repetitions; Receive: bytes
        uint32_t perBuffer = 0;  // Flood: messages in `data`
        DWORD durationMs = 0;    // Flood with count 0: how long to write
    };

    Peer(Transport transport, HANDLE pipe, SOCKET listener, std::vector<uint8_t> reply);
    // Stops the thread; false when it would not stop (the peer must then be
    // left alive).
    bool Shutdown();
    void Run();
    // Hands `job` to the peer's thread.
    void Post(const JobOrder& job);
    bool Accept();
    bool AnswerOpen();
    bool RunJob();
    bool RunFlood();

    Transport transport_;
    SOCKET listener_;  // TCP: the listening socket (the server's)
    // The connection: the pipe instance made by Listen, or the accepted socket.
    BlockingStream stream_;
    std::vector<uint8_t> reply_;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> floodBuffer_;  // the flood's reader thread reads into this one
    HANDLE started_;  // the thread runs: whatever its start allocates is done
    HANDLE connected_;
    HANDLE jobReady_;
    HANDLE jobDone_;
    JobOrder job_;  // written by the bench thread before jobReady_ is set (by Shutdown, the kind only)
    std::atomic<bool> jobOk_{false};
    std::atomic<uint64_t> bytesReceived_{0};
    std::atomic<uint64_t> floodMessages_{0};
    std::atomic<bool> floodWritten_{false};
    std::atomic<double> floodWriteSeconds_{0};
    std::atomic<double> floodReadSeconds_{0};
    std::atomic<uint64_t> floodReadAtWriteEnd_{0};
    std::atomic<uint64_t> floodBytesRead_{0};
    std::thread thread_;
};

class RawServer {
public:
    RawServer() = default;
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // Starts Windows Sockets and the TCP listeners (port 0 on "127.0.0.1" and
    // "::1"). False only when neither could be set up; an IPv6 loopback that
    // cannot be bound leaves port6() at 0.
    bool Start();
    uint16_t port4() const { return port4_; }
    uint16_t port6() const { return port6_; }
    std::string lastError() const { return error_; }

    // Prepares the next connection on `transport`: a pipe instance of the
    // standard pipe (or a TCP accept) with a thread waiting for the
    // connection. Its opening request is answered with an OpenReply of 308
    // bytes carrying `linkId`. Null when the slot could not be made.
    Peer* Listen(Transport transport, uint32_t linkId = 0);

    // Ends every peer (closes its connection) and the listeners.
    void Stop();

private:
    std::vector<std::unique_ptr<Peer>> peers_;
    SOCKET listener4_ = INVALID_SOCKET;
    SOCKET listener6_ = INVALID_SOCKET;
    uint16_t port4_ = 0;
    uint16_t port6_ = 0;
    bool winsock_ = false;
    uint32_t connections_ = 0;
    std::string error_;
};

}  // namespace bench
