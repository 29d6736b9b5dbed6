// Where the tap waits for clients: a pipe name of its own and TCP on the
// loopback (or, when allowed, another address), each accepted connection
// handed over as a stream bound to the relays' completion routine.
//
// Threads: one thread per listening pipe or socket, blocked in its wait or
// accept; Stop (from the thread that started them) ends and joins them.
// Accepted streams are handed over on those threads.
#pragma once

#include "tap_stream.h"

#include "link_server.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tap {

struct ListenOptions {
    std::wstring pipe;  // empty: no pipe; else the name after \\.\pipe\ .
    bool tcp = true;
    std::wstring address;  // empty: both loopbacks, 127.0.0.1 and ::1
    uint16_t port = 0;     // 0: a free one (the IPv6 one then tries the IPv4 one's number)
    bool remote = false;   // remote clients allowed (pipe) and a non-loopback address
};

// Takes an accepted client: `fill` makes the stream (adopting the handle)
// into the relay's client stream.
using AcceptFn = std::function<void(host::LinkTransport via, const std::function<void(TapStream&)>& fill)>;

class Listener {
public:
    Listener() = default;
    ~Listener();  // Stop()
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // False with *error set when a pipe or socket could not be set up;
    // nothing is left listening then.
    bool Start(const ListenOptions& options, LPOVERLAPPED_COMPLETION_ROUTINE routine, AcceptFn accept,
               std::string* error);
    void Stop();

    // What is listened on, for the tap's "listening" line.
    std::string Describe() const;
    uint16_t portIPv4() const { return port4_; }
    uint16_t portIPv6() const { return port6_; }
    std::wstring pipeName() const { return pipeName_; }

private:
    bool ListenTcp(int family, const std::wstring& address, uint16_t port, std::string* error);
    void AcceptLoop(SOCKET listening, host::LinkTransport via);
    HANDLE NewPipeInstance(bool first) const;
    // Serves the pipe's instances, starting with `first`.
    void PipeLoop(HANDLE first);

    LPOVERLAPPED_COMPLETION_ROUTINE routine_ = nullptr;
    AcceptFn accept_;
    bool remote_ = false;
    std::wstring pipeName_;  // full name, \\.\pipe\...
    std::vector<std::pair<SOCKET, host::LinkTransport>> sockets_;
    std::vector<std::string> described_;
    uint16_t port4_ = 0, port6_ = 0;
    HANDLE stopEvent_ = nullptr;  // set by Stop: the pipe thread's wait ends
    std::vector<std::thread> threads_;
};

}  // namespace tap
