// The live page's HTTP server (Boost.Beast over Asio), on 127.0.0.1 only.
// It serves the built-in page files, the newest panel picture
// (/panel.png), the event stream (/events) and takes actions (POST
// /action, a JSON body handed to the action hook).
//
// Guards: every request passes RefuseRequest (request_guard.h) first. A
// request that is not HTTP, or whose header is over 8 KiB or body over
// 64 KiB, gets a 4xx and its connection is closed; the server goes on. A
// connection that sends no complete request within 10 s is closed. Nothing
// is ever read from the file system.
//
// Threads: one I/O thread of the server's own runs every socket; the action
// hook is called on it and must not block (it hands the action on and
// answers through the Reply, from any thread). Publish and SetFrame may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace host::live {

class HttpServer {
public:
    // Sends the action's answer: a status and a JSON body. Any thread, once.
    using Reply = std::function<void(int status, std::string json)>;
    using ActionHook = std::function<void(std::string body, Reply reply)>;

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Before Start.
    void OnAction(ActionHook hook);
    // Listens on 127.0.0.1:port (0: a port the system chooses) and starts
    // the I/O thread; false with the reason in *error.
    bool Start(uint16_t port, std::string* error);
    uint16_t Port() const noexcept;
    // Ends every connection and the I/O thread; also done by the destructor.
    void Stop();

    // An event for every page (see event_stream.h).
    void Publish(std::string_view event, std::string json, bool retain);
    // The picture /panel.png serves from now on.
    void SetFrame(std::shared_ptr<const std::string> png);

    // The server's insides, known only to http_server.cpp (its connections use them).
    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace host::live
