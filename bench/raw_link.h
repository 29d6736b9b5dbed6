// The baselines on the client's side of the link: the least a client must do
// to move the same bytes.
//
// RawLink: an overlapped pipe handle or socket bound to the thread-pool
// completion mechanism (BindIoCompletionCallback), as the client's channel
// is, with one 2 KiB read outstanding at a time and at most one write in
// flight. Its completion routine only frames the length prefixes: it counts
// whole messages and copies nothing. It can write a request a given number
// of times (each write started by the previous one's completion), and answer
// every framed message with one write (the raw side of a ping-pong).
//
// RawSyncLink: a pipe handle or socket used with plain blocking writes, the
// cheapest sender there is.
//
// Threads: a RawLink's completions run on thread-pool threads; its counters
// are read by the bench thread after the event that ends a stretch.
#pragma once

#include "raw_server.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace bench {

inline constexpr uint32_t kRawReadSize = 2048;

class RawLink {
public:
    RawLink();
    ~RawLink();  // Close()
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    // Opens the standard pipe (or connects to the loopback port), binds the
    // handle, posts the first read and starts writing `openRequest`. Returns
    // when all that has been started, not when the reply is there.
    bool Connect(Transport transport, uint16_t port, const std::vector<uint8_t>& openRequest);
    // Waits until the first message (the reply to the opening request) has
    // been framed: its completion sets an event, as the client's sets its
    // owner's. False after `timeoutMs`.
    bool WaitForReply(DWORD timeoutMs);

    // From now on, counts framed messages from 0 and sets an event at `count`.
    void ExpectMessages(uint64_t count);
    bool WaitMessages(DWORD timeoutMs);
    // The same, spinning on the count instead of waiting: a thread as busy
    // as an owner that dispatches as fast as it can.
    bool SpinForMessages(DWORD timeoutMs);
    // Writes `request` `count` times, one write in flight, each started by the
    // completion of the one before; an event is set when the last completes.
    bool StartWrites(const std::vector<uint8_t>* request, uint32_t count);
    bool WaitWrites(DWORD timeoutMs);
    // Answers every framed message with `reply` (null: none): one write per
    // answer, or, with `coalesce` above 1, every answer owed when a write can
    // start, up to `coalesce` of them, in one write (a raw writer that
    // coalesces: the answers are copies of one request, so they are written
    // from a buffer of `coalesce` copies made here, with no copy per answer).
    // Not while a write is in flight.
    void SetAutoReply(const std::vector<uint8_t>* reply, uint32_t coalesce = 1);
    // Spins until no write is in flight (the last completion was handled).
    bool WaitWriteIdle(DWORD timeoutMs);

    uint64_t messages() const { return messages_.load(); }
    bool failed() const { return failed_.load(); }
    void Close();

private:
    struct Operation {
        OVERLAPPED overlapped;  // first: the completion hands over its address
        RawLink* owner;
        bool isWrite;
    };
    static void CALLBACK OnComplete(DWORD, DWORD, OVERLAPPED* overlapped);
    void PostRead();
    void StartWrite(const uint8_t* data, uint32_t size);
    void OnRead(uint32_t bytes);
    void OnWrite();
    void OnMessageFramed();
    void TryStartReply();

    Transport transport_ = Transport::Pipe;
    HANDLE handle_ = INVALID_HANDLE_VALUE;  // the pipe, or the socket as a handle
    SOCKET socket_ = INVALID_SOCKET;
    Operation readOp_{};
    Operation writeOp_{};
    WSABUF readBuf_{};
    WSABUF writeBuf_{};
    DWORD flags_ = 0;
    alignas(16) uint8_t readBuffer_[kRawReadSize];

    // Framing state: one completion at a time touches it.
    uint32_t prefix_ = 0;
    uint32_t prefixBytes_ = 0;
    uint32_t remaining_ = 0;  // bytes of the current message still to come

    bool replySeen_ = false;
    HANDLE replyDone_;
    std::atomic<uint64_t> messages_{0};
    std::atomic<uint64_t> target_{0};
    HANDLE messagesDone_;
    // Writes: the sequence in flight. One write at a time, so its completion
    // is the only reader.
    const uint8_t* writeData_ = nullptr;
    uint32_t writeSize_ = 0;
    std::atomic<uint32_t> writesLeft_{0};
    bool signalWrites_ = false;
    HANDLE writesDone_;
    std::atomic<bool> writeBusy_{false};
    std::vector<uint8_t> openRequest_;  // kept until its write has completed
    std::atomic<const std::vector<uint8_t>*> autoReply_{nullptr};
    uint32_t coalesce_ = 1;              // answers one write may carry
    std::vector<uint8_t> replyCopies_;   // coalesce_ copies of the reply
    std::atomic<uint32_t> pendingReplies_{0};  // framed messages not yet answered
    std::atomic<int32_t> inFlight_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> closing_{false};
};

class RawSyncLink {
public:
    // Opens the link for blocking calls, writes `openRequest` and reads the
    // whole reply.
    bool Connect(Transport transport, uint16_t port, const std::vector<uint8_t>& openRequest);
    // `count` blocking writes of `request`.
    bool WriteRepeated(const std::vector<uint8_t>& request, uint32_t count);

private:
    BlockingStream stream_;  // the raw server's peers write the same way
};

// A socket connected to the loopback address of `transport` at `port`;
// INVALID_SOCKET on failure.
SOCKET ConnectLoopback(Transport transport, uint16_t port);

}  // namespace bench
