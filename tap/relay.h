// One client of the tap and its own connection to the server: the bytes
// of each direction forwarded unchanged as they come (one read, then its
// write, then the next read), a copy of each read handed to the recorder
// before its write starts, and the pair ended as a whole when either side
// goes, with the reason said once.
//
// The reads and writes are overlapped operations on the client's stream
// code, completed on the thread pool (BindIoCompletionCallback). A relay
// is reference-counted: one reference from its creation until it has
// ended, one for each operation in flight and one for a server open in
// progress; the thread that drops the last one frees it and tells the
// owner. lock_ guards the streams, `ended_` and the reason, so that no
// operation starts on a stream being closed.
#pragma once

#include "tap_recorder.h"
#include "tap_stream.h"

#include "link_server.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tap {

class Relay;

// What a relay tells the tap that owns it.
class RelayOwner {
public:
    // The pair has ended: `reason` says why, in words for the tap's output.
    virtual void RelayEnded(size_t connection, host::LinkTransport via, const std::string& reason) = 0;
    // The relay's last reference is gone; `relay` is freed after this call.
    virtual void RelayGone(Relay* relay) = 0;

protected:
    ~RelayOwner() = default;
};

class Relay {
public:
    // Takes an accepted client stream; reads nothing until ServerOpened.
    Relay(RelayOwner& owner, TapRecorder& recorder, size_t connection, host::LinkTransport via);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    TapStream& client() { return client_; }
    // The stream the server is to be opened into (by the opener, before ServerOpened).
    TapStream& server() { return server_; }
    size_t connection() const { return connection_; }

    // The server's stream is open: both directions start.
    void ServerOpened();
    // Ends the pair (closing both streams) unless it has ended already.
    void End(const std::string& reason);
    // Returns once the pair has ended. The thread that started the first
    // reads waits here: an operation dies with the thread that started it
    // (so it does under Wine), and that thread must outlive them.
    void WaitEnded();

    void AddRef() { refs_.fetch_add(1); }
    void Release();

    // The completion routine every stream of every relay is bound to.
    static void CALLBACK OnIoComplete(DWORD status, DWORD bytes, LPOVERLAPPED overlapped);

private:
    enum class Side { Client, Server };
    struct Leg;
    // The record of one operation: the OVERLAPPED block first, so that the
    // completion's block is the record.
    struct Operation {
        OVERLAPPED overlapped{};
        Relay* relay = nullptr;
        Leg* leg = nullptr;
        bool isWrite = false;
    };
    struct Buffer {
        std::vector<uint8_t> bytes;
        uint32_t filled = 0;   // bytes of the read into it
        uint32_t written = 0;  // of them, written so far
    };
    // One direction: read from `from`, write to `to`, with two buffers so
    // that the next read runs while the last one's bytes are written. A
    // buffer is being read into, being written, or waiting for the write
    // in flight to end (or free); bytes go out in the order they came.
    struct Leg {
        host::TrafficDirection direction;
        Side from, to;
        Operation read, write;
        Buffer buffers[2];
        int reading = -1;  // the buffer being read into; -1: no read in flight
        int writing = -1;  // the buffer being written; -1: no write in flight
        int waiting = -1;  // a full buffer waiting for the write; -1: none
        // The read side has ended while bytes were still to be written: the
        // pair ends, for this reason, once they are.
        std::optional<std::string> endOnceWritten;
    };

    ~Relay() = default;  // through Release only

    TapStream& Stream(Side side) { return side == Side::Client ? client_ : server_; }
    static const char* SideName(Side side) { return side == Side::Client ? "client" : "server"; }

    void Completed(Operation& op, DWORD status, DWORD bytes);
    // Under lock_: a read into the leg's free buffer (none while both are
    // full), and the write of buffer `index` from its `written` on. Why the
    // pair ends when the stream refused the operation at once.
    std::optional<std::string> StartRead(Leg& leg);
    std::optional<std::string> StartWrite(Leg& leg, int index);
    std::optional<std::string> ReadDone(Leg& leg, DWORD status, DWORD bytes, std::chrono::steady_clock::time_point at);
    std::optional<std::string> WriteDone(Leg& leg, DWORD status, DWORD bytes);

    RelayOwner& owner_;
    TapRecorder& recorder_;
    const size_t connection_;
    const host::LinkTransport via_;

    std::mutex lock_;
    TapStream client_;  // streams: operations start and close under lock_
    TapStream server_;
    bool ended_ = false;  // guarded by lock_
    // The opener has handed the server's stream over (before that, the
    // opener alone touches server_); guarded by lock_.
    bool serverOpen_ = false;
    std::string reason_;  // guarded by lock_; set once
    std::condition_variable endedChanged_;
    Leg up_;    // client to server
    Leg down_;  // server to client
    std::atomic<int32_t> refs_{1};
};

}  // namespace tap
