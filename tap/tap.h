// The tap: a listener for clients, and for each client that connects a
// connection of its own to the real server, with every byte between the two
// forwarded unchanged as it comes and written down beside the forwarding.
// Each client is its own connection number (0 upwards, in order of
// acceptance); a client or server that goes away ends only its own pair.
//
// Threads: Start and Stop on one thread. Clients are accepted on the
// listener's threads; each pair has a thread of its own that opens the
// server (which may wait for a busy pipe), starts the first reads and lives
// until the pair ends; bytes are forwarded on the thread pool. lock_ guards
// the relays' registry and the account of what happened; the predicate of
// WaitFor runs under it.
#pragma once

#include "listener.h"
#include "relay.h"
#include "server_target.h"
#include "tap_recorder.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tap {

struct TapOptions {
    ListenOptions listen;
    ServerTarget server;
    std::FILE* trace = nullptr;  // JSON lines; null: none
    std::FILE* text = nullptr;   // the readable transcript; null: none
    std::FILE* log = nullptr;    // a line per connection opened and ended; null: none
};

// What the tap has done so far.
struct TapAccount {
    size_t accepted = 0;  // clients taken, so the next connection number
    size_t open = 0;      // pairs not yet gone
    struct Ending {
        size_t connection;
        std::string reason;
    };
    std::vector<Ending> endings;  // in order
};

class Tap final : RelayOwner {
public:
    explicit Tap(TapOptions options);
    ~Tap();  // Stop()
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // False with *error set when it cannot listen.
    bool Start(std::string* error);
    // Stops listening, ends every pair and waits (bounded) for them to go,
    // then writes what the recorder still holds.
    void Stop();

    const Listener& listener() const { return listener_; }
    TapAccount Account() const;
    bool WaitFor(const std::function<bool(const TapAccount&)>& condition, std::chrono::milliseconds timeout) const;

private:
    void Accept(host::LinkTransport via, const std::function<void(TapStream&)>& fill);
    void OpenServerFor(Relay* relay);
    void Log(const std::string& line);

    // RelayOwner
    void RelayEnded(size_t connection, host::LinkTransport via, const std::string& reason) override;
    void RelayGone(Relay* relay) override;

    const TapOptions options_;
    TapRecorder recorder_;
    Listener listener_;
    bool winsock_ = false;  // Start started Windows Sockets; Stop cleans them up

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::set<Relay*> relays_;           // guarded by lock_: every relay not yet gone
    TapAccount account_;                // guarded by lock_
    std::mutex logLock_;                // whole lines in the log
    std::vector<std::thread> openers_;  // guarded by lock_; joined at Stop
};

}  // namespace tap
