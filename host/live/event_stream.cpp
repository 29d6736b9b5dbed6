// The server-sent event stream (see event_stream.h).
#include "event_stream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace host::live {

namespace asio = boost::asio;

struct EventStream::Subscriber {
    explicit Subscriber(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    std::deque<std::shared_ptr<const std::string>> queue;  // the front one is being written
    std::size_t queuedBytes = 0;
    bool writing = false;
};

void EventStream::Publish(std::string_view event, std::string json, bool retain) {
    asio::post(io_, [this, name = std::string(event), json = std::move(json), retain] {
        // One line of data: JSON as nlohmann writes it holds no line break.
        auto text = std::make_shared<const std::string>("id: " + std::to_string(nextId_++) + "\nevent: " + name +
                                                        "\ndata: " + json + "\n\n");
        if (retain) retained_[name] = text;
        // Copied: a failed write may drop a subscriber while we go round.
        auto subscribers = subscribers_;
        for (auto& [key, s] : subscribers) Send(s, text);
    });
}

void EventStream::Subscribe(asio::ip::tcp::socket socket) {
    auto s = std::make_shared<Subscriber>(std::move(socket));
    subscribers_[s.get()] = s;
    Send(s, std::make_shared<const std::string>(
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 500\n\n"));
    for (auto& [name, text] : retained_) Send(s, text);
}

void EventStream::CloseAll() {
    auto subscribers = subscribers_;
    for (auto& [key, s] : subscribers) Drop(s);
}

void EventStream::Send(const std::shared_ptr<Subscriber>& s, std::shared_ptr<const std::string> text) {
    s->queuedBytes += text->size();
    s->queue.push_back(std::move(text));
    if (s->queuedBytes > kMostQueuedBytes) {
        Drop(s);
        return;
    }
    if (!s->writing) WriteNext(s);
}

void EventStream::WriteNext(const std::shared_ptr<Subscriber>& s) {
    if (s->queue.empty()) {
        s->writing = false;
        return;
    }
    s->writing = true;
    auto text = s->queue.front();
    asio::async_write(s->socket, asio::buffer(*text), [this, s, text](const boost::system::error_code& ec, std::size_t) {
        if (ec) {
            Drop(s);
            return;
        }
        s->queuedBytes -= text->size();
        s->queue.pop_front();
        WriteNext(s);
    });
}

void EventStream::Drop(const std::shared_ptr<Subscriber>& s) {
    if (subscribers_.erase(s.get()) == 0) return;
    boost::system::error_code ignored;
    s->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s->socket.close(ignored);
}

}  // namespace host::live
