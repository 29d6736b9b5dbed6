// The live server's request checks: a table of requests, each with the
// status it gets (0: served).
#include "request_guard.h"

#include <gtest/gtest.h>

namespace {

using host::live::RefuseRequest;
using host::live::RequestFacts;

struct Case {
    const char* what;
    RequestFacts request;
    int status;
};

TEST(RequestGuard, RefusesWhatAPageElsewhereCouldSend) {
    constexpr const char* own = "127.0.0.1:8123";
    const std::optional<std::string_view> noOrigin;
    const Case cases[] = {
        {"the page", {"GET", own, noOrigin, ""}, 0},
        {"by the name localhost", {"GET", "LocalHost:8123", noOrigin, ""}, 0},
        {"an action from the page", {"POST", own, "http://127.0.0.1:8123", "application/json; charset=utf-8"}, 0},
        {"the page's own origin on a GET", {"GET", own, "http://localhost:8123", ""}, 0},
        {"a foreign host name (rebinding)", {"GET", "evil.example:8123", noOrigin, ""}, 403},
        {"another port", {"GET", "127.0.0.1:8124", noOrigin, ""}, 403},
        {"no port", {"GET", "127.0.0.1", noOrigin, ""}, 403},
        {"a longer port", {"GET", "127.0.0.1:81234", noOrigin, ""}, 403},
        {"no Host", {"GET", "", noOrigin, ""}, 403},
        {"a name ending like ours", {"GET", "x127.0.0.1:8123", noOrigin, ""}, 403},
        {"a foreign origin on a GET", {"GET", own, "http://evil.example", ""}, 403},
        {"a foreign origin on an action", {"POST", own, "http://evil.example", "application/json"}, 403},
        {"our origin over https", {"POST", own, "https://127.0.0.1:8123", "application/json"}, 403},
        {"the opaque origin", {"POST", own, "null", "application/json"}, 403},
        {"an action without an origin", {"POST", own, noOrigin, "application/json"}, 403},
        {"an action as a form", {"POST", own, "http://127.0.0.1:8123", "application/x-www-form-urlencoded"}, 415},
        {"an action as text", {"POST", own, "http://127.0.0.1:8123", "text/plain"}, 415},
        {"another method", {"DELETE", own, noOrigin, ""}, 405},
        {"a preflight", {"OPTIONS", own, "http://evil.example", ""}, 405},
    };
    for (const Case& c : cases) {
        const auto refusal = RefuseRequest(c.request, 8123);
        EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.what << (refusal ? ": " + refusal->reason : "");
    }
}

}  // namespace
