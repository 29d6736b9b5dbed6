// Which requests the live server answers at all. It listens on loopback
// only, but a page from anywhere, open in the same browser, can still make
// the browser send requests to 127.0.0.1; these checks keep such a page
// from reading the panel or driving the simulator:
//
//  - Host must name this server (127.0.0.1:PORT or localhost:PORT): a name
//    of someone else's that resolves to 127.0.0.1 (DNS rebinding) is refused;
//  - actions are POSTs, and a POST must carry an Origin of this server
//    (http://127.0.0.1:PORT or http://localhost:PORT) and a JSON body type,
//    which no page elsewhere can send without the browser asking first
//    (a preflight this server never grants);
//  - any other request that carries a foreign Origin is refused too;
//  - only GET and POST are served.
//
// Malformed and oversized requests are the HTTP server's (http_server.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::live {

struct RequestFacts {
    std::string_view method;
    std::string_view host;                   // the Host header; empty when absent
    std::optional<std::string_view> origin;  // the Origin header, when present
    std::string_view contentType;
};

struct Refusal {
    int status = 400;
    std::string reason;
};

// Empty when the request may be served by the server on `port`.
std::optional<Refusal> RefuseRequest(const RequestFacts& request, uint16_t port);

}  // namespace host::live
