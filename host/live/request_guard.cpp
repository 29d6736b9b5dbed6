// The live server's request checks (see request_guard.h).
#include "request_guard.h"

#include <cctype>

namespace host::live {
namespace {

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// "127.0.0.1:PORT" or "localhost:PORT", with the port written out: a
// browser always writes it for a port other than 80.
bool IsOwnAuthority(std::string_view authority, uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    if (authority.size() <= suffix.size() || authority.substr(authority.size() - suffix.size()) != suffix)
        return false;
    const std::string_view name = authority.substr(0, authority.size() - suffix.size());
    return name == "127.0.0.1" || SameText(name, "localhost");
}

bool IsOwnOrigin(std::string_view origin, uint16_t port) {
    constexpr std::string_view scheme = "http://";
    return origin.size() > scheme.size() && SameText(origin.substr(0, scheme.size()), scheme) &&
           IsOwnAuthority(origin.substr(scheme.size()), port);
}

}  // namespace

std::optional<Refusal> RefuseRequest(const RequestFacts& request, uint16_t port) {
    if (request.method != "GET" && request.method != "POST")
        return Refusal{405, "only GET and POST are served"};
    if (!IsOwnAuthority(request.host, port))
        return Refusal{403, "the Host header does not name this server (127.0.0.1:" + std::to_string(port) + ")"};
    if (request.origin && !IsOwnOrigin(*request.origin, port))
        return Refusal{403, "the request comes from a page of another origin"};
    if (request.method == "POST") {
        if (!request.origin) return Refusal{403, "an action needs the Origin of this server's page"};
        const std::string_view type = request.contentType.substr(0, request.contentType.find(';'));
        if (!SameText(type, "application/json")) return Refusal{415, "an action's body is JSON (application/json)"};
    }
    return std::nullopt;
}

}  // namespace host::live
