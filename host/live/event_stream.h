// The page's event stream (server-sent events): every open /events
// response, and what is published to them. An event is a name and one line
// of JSON; a retained event (the state, the newest frame, the module) is
// also kept, its newest copy per name, and sent first to a page that
// connects later, so a fresh page starts from the present.
//
// Threads: Publish may be called from any thread (the live session's main
// loop publishes); it posts the event to the server's I/O thread, which
// alone touches the subscribers and the retained events. A subscriber that
// falls more than kMostQueuedBytes behind is closed (its page reconnects and
// starts again from the retained events) rather than dropping events from
// the middle of its stream.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace host::live {

class EventStream {
public:
    static constexpr std::size_t kMostQueuedBytes = 16u << 20;

    explicit EventStream(boost::asio::io_context& io) : io_(io) {}

    // Any thread.
    void Publish(std::string_view event, std::string json, bool retain);

    // I/O thread: the socket of a GET /events whose request was accepted;
    // the stream's response header is written here.
    void Subscribe(boost::asio::ip::tcp::socket socket);
    // I/O thread: ends every stream (the server stops).
    void CloseAll();

private:
    struct Subscriber;
    void Send(const std::shared_ptr<Subscriber>& s, std::shared_ptr<const std::string> text);
    void WriteNext(const std::shared_ptr<Subscriber>& s);
    void Drop(const std::shared_ptr<Subscriber>& s);

    boost::asio::io_context& io_;
    // The I/O thread's alone.
    std::map<const Subscriber*, std::shared_ptr<Subscriber>> subscribers_;
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> retained_;
    uint64_t nextId_ = 1;
};

}  // namespace host::live
