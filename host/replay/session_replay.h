// A server's side of a recorded session, played back: for each request a
// client sends that matches the next recorded request of its connection (by
// type and fields; sequence numbers and the connection's own ids mapped,
// not compared), the messages the server sent after it in the recording, in
// order, at once or, with recorded timing, with the recorded gaps. Events the
// server sent on its own go at their recorded times after the subscription
// they came under (after the open, when none). A request that differs is
// reported with the recorded one it differs from, field by field.
//
// The n-th connection made to the server plays the n-th connection of the
// recording.
//
// Threads: Answer runs on the server's threads, the scheduler on one of its
// own; lock_ guards every connection's state and the schedule. Messages due
// later go out through LinkServer::Send, never under lock_.
#pragma once

#include "recorded_trace.h"

#include "link_server.h"
#include "record_decoder.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host::replay {

struct ReplayOptions {
    bool recordedTiming = false;  // replies keep their recorded gaps
    std::FILE* report = nullptr;  // where differences are told; null: nowhere
};

struct ReplayOutcome {
    size_t asRecorded = 0;  // requests that matched
    size_t unexpected = 0;  // requests that did not
    size_t missing = 0;     // recorded requests that never came
    bool failed() const { return unexpected != 0 || missing != 0; }
};

class SessionReplay {
public:
    SessionReplay(std::vector<RecordedConnection> recording, ReplayOptions options);
    ~SessionReplay();  // Finish()
    SessionReplay(const SessionReplay&) = delete;
    SessionReplay& operator=(const SessionReplay&) = delete;

    // For LinkServerOptions::answer.
    RequestAnswer Answer();
    // The server that messages due later go through; before any request.
    void Attach(LinkServer& server);

    // Every recorded request of every recorded connection has come.
    bool AllCame() const;
    ReplayOutcome Outcome() const;
    // Stops sending, tells of the recorded requests that never came, and
    // gives the outcome.
    ReplayOutcome Finish();

private:
    using Clock = std::chrono::steady_clock;
    // An event due before the request that the recording shows just before
    // it has come: it waits for that request.
    struct Held {
        Clock::time_point due;  // its recorded time after its subscription
        double gapAfterGate;    // seconds after the request it waits for, as recorded
        std::vector<uint8_t> bytes;
    };
    struct Live {
        size_t next = 0;                         // first record of the recorded connection not yet played
        std::map<uint32_t, uint32_t> sequences;  // recorded request sequence -> live
        std::multimap<size_t, Held> held;        // by the record of the request each waits for
        bool seen = false;
    };
    struct Due {
        size_t connection;
        std::vector<uint8_t> bytes;
    };

    std::vector<std::vector<uint8_t>> OnRequest(size_t connection, uint32_t linkId, const uint8_t* data, size_t size);
    // Under lock_: a message of the recording for the live connection.
    std::vector<uint8_t> Message(size_t connection, uint32_t linkId, const Json& record);
    void Schedule(Clock::time_point at, size_t connection, std::vector<uint8_t> bytes);
    void Tell(const std::string& line);
    void RunScheduler();

    const std::vector<RecordedConnection> recording_;
    const ReplayOptions options_;
    // Per recorded connection: for each of its records, the index of the
    // request whose arrival starts it (events: their subscription's).
    std::vector<std::vector<size_t>> eventAnchors_;
    // Per recorded connection: for each of its records, the index of the
    // last request before it (events: the request they may not overtake).
    std::vector<std::vector<size_t>> eventGates_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    RecordDecoder decoder_;                           // guarded by lock_
    std::map<size_t, Live> live_;                     // guarded by lock_
    std::multimap<Clock::time_point, Due> schedule_;  // guarded by lock_
    ReplayOutcome outcome_;                           // guarded by lock_
    bool stopping_ = false;                           // guarded by lock_
    LinkServer* server_ = nullptr;
    std::thread scheduler_;
};

}  // namespace host::replay
