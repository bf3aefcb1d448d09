#include "net/router.h"

#include <gtest/gtest.h>

namespace kw::net {
namespace {

Router table() {
    Router r;
    for (const char* p : {"GET /health", "GET /v1/nodes", "DELETE /v1/nodes/{id}", "GET /v1/nodes/{id}/models",
                          "POST /v1/nodes/{id}/model", "GET /api/sessions/search", "GET /api/sessions/{id}",
                          "PATCH /api/sessions/{id}", "DELETE /api/sessions/{id}", "GET /", "GET /assets/"})
        r.handle(p, [](Request&, ResponseWriter&) {});
    return r;
}

TEST(Router, MatchingRules) {
    Router r = table();
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* pattern_or_allow;
    } cases[] = {
        {"GET", "/health", 200, "GET /health"},
        {"HEAD", "/health", 200, "GET /health"},  // GET answers HEAD
        {"GET", "/api/sessions/search", 200, "GET /api/sessions/search"},  // literal beats wildcard
        {"GET", "/api/sessions/searc%68", 200, "GET /api/sessions/search"},  // segments match decoded
        {"PATCH", "/api/sessions/search", 200, "PATCH /api/sessions/{id}"},  // the literal takes GET only
        {"GET", "/api/sessions/abc", 200, "GET /api/sessions/{id}"},
        {"PATCH", "/api/sessions/abc", 200, "PATCH /api/sessions/{id}"},
        {"GET", "/v1/nodes/n1/models", 200, "GET /v1/nodes/{id}/models"},
        {"GET", "/assets/vendor/x.js", 200, "GET /assets/"},  // subtree
        {"GET", "/assets/", 200, "GET /assets/"},
        {"GET", "/anything/else", 200, "GET /"},             // the page handler takes the rest
        {"POST", "/nothing-here", 405, "GET, HEAD"},
        {"POST", "/v1/nodes", 405, "GET, HEAD"},
        {"POST", "/api/sessions/abc", 405, "DELETE, GET, HEAD, PATCH"},
        {"DELETE", "/v1/nodes/n1/models", 405, "GET, HEAD"},
    };
    for (const auto& c : cases) {
        auto m = r.match(c.method, c.path);
        EXPECT_EQ(m.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(c.status == 405 ? m.allow : m.pattern, c.pattern_or_allow) << c.method << " " << c.path;
    }
    EXPECT_EQ(r.match("GET", "/v1/nodes/n%2F1/models").params.at("id"), "n/1");  // values are decoded
}

TEST(Router, UnmatchedWithoutCatchAll) {
    Router r;
    r.handle("GET /only", [](Request&, ResponseWriter&) {});
    EXPECT_EQ(r.match("GET", "/other").status, 404);
    EXPECT_EQ(r.match("GET", "/only/").status, 404);
}

TEST(CleanPath, GoRules) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/", "/"}, {"", "/"}, {"//a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
        {"/../a", "/a"}, {"/a/b/", "/a/b/"}, {"/a/b/..", "/a/"}, {"/a/.", "/a/"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kw::net
