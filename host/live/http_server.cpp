// The live HTTP server (see http_server.h). Each connection reads one
// request at a time with Beast's parser under the size limits, checks it,
// answers it, and reads the next (keep-alive) unless the answer closes it.
#include "http_server.h"

#include "event_stream.h"
#include "page_files.h"
#include "request_guard.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <optional>
#include <thread>

namespace host::live {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMostHeaderBytes = 8 * 1024;
constexpr std::size_t kMostBodyBytes = 64 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(10);

}  // namespace

struct HttpServer::State {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    EventStream events{io};
    ActionHook action;
    uint16_t port = 0;
    std::thread thread;
    std::mutex frameLock;
    std::shared_ptr<const std::string> frame;  // guarded by frameLock

    void Accept();
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, HttpServer::State& server) : stream_(std::move(socket)), server_(server) {}

    void ReadRequest() {
        parser_.emplace();
        parser_->header_limit(kMostHeaderBytes);
        parser_->body_limit(kMostBodyBytes);
        stream_.expires_after(kRequestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

private:
    void OnRead(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::eof)
            return Close();
        if (ec == http::error::body_limit) return Refuse(413, "the body is over 64 KiB");
        if (ec == http::error::header_limit) return Refuse(431, "the header is over 8 KiB");
        if (ec) return Refuse(400, "not an HTTP request: " + ec.message());
        Handle(parser_->release());
    }

    void Handle(Request request) {
        RequestFacts facts;
        const std::string method(request.method_string());
        facts.method = method;
        facts.host = request[http::field::host];
        if (request.find(http::field::origin) != request.end()) facts.origin = request[http::field::origin];
        facts.contentType = request[http::field::content_type];
        if (auto refusal = RefuseRequest(facts, server_.port)) return Refuse(refusal->status, refusal->reason);

        const std::string_view target = request.target();
        const std::string_view path = target.substr(0, target.find('?'));
        keepAlive_ = request.keep_alive();
        if (request.method() == http::verb::post) {
            if (path != "/action") return Refuse(404, "no such action path");
            server_.action(std::move(request.body()), [self = shared_from_this()](int status, std::string json) {
                asio::post(self->stream_.get_executor(), [self, status, json = std::move(json)]() mutable {
                    self->Send(status, "application/json", std::move(json));
                });
            });
            return;
        }
        if (path == "/events") {
            stream_.expires_never();
            server_.events.Subscribe(stream_.release_socket());
            return;
        }
        if (path == "/panel.png") {
            std::shared_ptr<const std::string> frame;
            {
                std::lock_guard guard(server_.frameLock);
                frame = server_.frame;
            }
            if (!frame) return Refuse(404, "no panel drawn yet");
            return Send(200, "image/png", *frame);
        }
        if (const PageFile* file = FindPageFile(path)) return Send(200, file->contentType, std::string(file->bytes));
        Refuse(404, "not found");
    }

    void Refuse(int status, const std::string& reason) {
        keepAlive_ = false;
        Send(status, "text/plain; charset=utf-8", reason + "\n");
    }

    void Send(int status, const char* type, std::string body) {
        auto response = std::make_shared<Response>(static_cast<http::status>(status), 11);
        response->set(http::field::server, "simhost live");
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("X-Frame-Options", "DENY");
        response->body() = std::move(body);
        response->keep_alive(keepAlive_);
        response->prepare_payload();
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                              if (ec || !self->keepAlive_) return self->Close();
                              self->ReadRequest();
                          });
    }

    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    HttpServer::State& server_;
    beast::flat_buffer buffer_{kMostHeaderBytes + kMostBodyBytes};
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = false;
};

}  // namespace

void HttpServer::State::Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) std::make_shared<Connection>(std::move(socket), *this)->ReadRequest();
        Accept();
    });
}

HttpServer::HttpServer() : state_(std::make_unique<State>()) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::OnAction(ActionHook hook) { state_->action = std::move(hook); }

bool HttpServer::Start(uint16_t port, std::string* error) {
    beast::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    state_->acceptor.open(at.protocol(), ec);
    if (!ec) state_->acceptor.bind(at, ec);
    if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    state_->port = state_->acceptor.local_endpoint().port();
    state_->Accept();
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
    return true;
}

uint16_t HttpServer::Port() const noexcept { return state_->port; }

void HttpServer::Stop() {
    if (!state_->thread.joinable()) return;
    asio::post(state_->io, [s = state_.get()] {
        beast::error_code ignored;
        s->acceptor.close(ignored);
        s->events.CloseAll();
        s->io.stop();
    });
    state_->thread.join();
}

void HttpServer::Publish(std::string_view event, std::string json, bool retain) {
    state_->events.Publish(event, std::move(json), retain);
}

void HttpServer::SetFrame(std::shared_ptr<const std::string> png) {
    std::lock_guard guard(state_->frameLock);
    state_->frame = std::move(png);
}

}  // namespace host::live
