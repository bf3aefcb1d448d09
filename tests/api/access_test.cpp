// Who may use the API: the key on every route but the open ones, the page's login, and the
// slowing of wrong keys.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "api/access_control.h"
#include "api/request_gate.h"
#include "support/api_stack.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;

config::Config keyed(const std::string& key) {
    config::Config cfg;
    cfg.auth.api_key = key;
    cfg.discovery_subnet = "127.0.0";  // the walk reaches discovery: it scans loopback only
    return cfg;
}

// A request path for a route pattern: wildcards filled in, subtrees taken as they are.
std::string path_of(const std::string& pattern) {
    return std::regex_replace(pattern.substr(pattern.find(' ') + 1), std::regex(R"(\{[a-z_]+\})"), "x");
}

TEST(Access, EveryRouteButTheOpenOnesNeedsTheKey) {
    ApiStack stack(keyed("s3cret"));
    auto patterns = stack.server->router().patterns();
    ASSERT_GT(patterns.size(), 100u);
    int open = 0;
    for (const auto& pattern : patterns) {
        std::string method = pattern.substr(0, pattern.find(' '));
        std::string path = path_of(pattern);
        bool is_open = api::RequestGate::open_without_key(method, path);
        open += is_open;
        // A body that does not decode: with the key, handlers refuse it before doing anything.
        auto without = http(stack.port(), method, path, "", method == "GET" ? "" : "{");
        if (is_open)
            EXPECT_NE(without.status, 401) << pattern;
        else
            EXPECT_EQ(without.status, 401) << pattern << ": " << without.body;
        auto with = http(stack.port(), method, path, "Authorization: Bearer s3cret\r\n", method == "GET" ? "" : "{");
        EXPECT_NE(with.status, 401) << pattern;
        EXPECT_NE(with.status, 0) << pattern;
    }
    // The health check, the page, its files, and the login's three routes.
    EXPECT_EQ(open, 6);
    EXPECT_EQ(http(stack.port(), "GET", "/nothing-here").status, 401);
}

TEST(Access, WithoutAKeyOnLoopbackEverythingIsOpen) {
    ApiStack stack;
    EXPECT_EQ(http(stack.port(), "GET", "/api/memo").status, 200);
    auto status = http(stack.port(), "GET", "/api/auth/status");
    EXPECT_EQ(status.body, "{\"authenticated\":true,\"required\":false}\n");
}

net::Request from(const std::string& addr, const std::string& authorization = "", const std::string& cookie = "") {
    net::Request r;
    r.method = "GET";
    r.path = "/api/memo";
    r.remote_addr = addr;
    if (!authorization.empty()) r.headers.set("Authorization", authorization);
    if (!cookie.empty()) r.headers.set("Cookie", cookie);
    return r;
}

TEST(AccessControl, WrongKeysAreSlowedPerAddressButSessionsGoOn) {
    api::AccessOptions options;
    options.max_failures = 3;
    options.failure_window = 300ms;
    api::AccessControl access("k", "kw_session_1", options);
    using O = api::AccessControl::Outcome;
    std::string session;
    ASSERT_EQ(access.login(from("10.0.0.5:1000"), "k", &session), O::kAllowed);
    const std::string cookie = "other=1; kw_session_1=" + session;

    for (int i = 0; i < 3; ++i) EXPECT_EQ(access.check(from("10.0.0.9:1", "Bearer wrong")), O::kUnauthorized);
    // Now every key from that address is refused, the right one too, and logins as well...
    EXPECT_EQ(access.check(from("10.0.0.9:2", "Bearer k")), O::kThrottled);
    EXPECT_EQ(access.login(from("10.0.0.9:3"), "k", &session), O::kThrottled);
    // ...while a live session from it, other addresses, and requests with no key at all are
    // not affected (a page that has not logged in yet is no guess).
    EXPECT_EQ(access.check(from("10.0.0.9:4", "", cookie)), O::kAllowed);
    EXPECT_EQ(access.check(from("[::1]:5", "Bearer k")), O::kAllowed);
    EXPECT_EQ(access.check(from("10.0.0.9:6")), O::kUnauthorized);
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(access.check(from("10.0.0.9:7", "Bearer k")), O::kAllowed);

    // Cookies of another port's coordinator, unknown ids and logged-out sessions do not pass.
    EXPECT_EQ(access.check(from("10.0.0.5:8", "", "kw_session_2=" + session)), O::kUnauthorized);
    EXPECT_EQ(access.check(from("10.0.0.5:9", "", "kw_session_1=" + std::string(64, '0'))), O::kUnauthorized);
    access.logout(from("10.0.0.5:10", "", cookie));
    EXPECT_EQ(access.check(from("10.0.0.5:11", "", cookie)), O::kUnauthorized);
}

TEST(AccessControl, TheOldestSessionMakesRoom) {
    api::AccessOptions options;
    options.max_sessions = 2;
    api::AccessControl access("k", "c", options);
    std::string a, b, c;
    ASSERT_EQ(access.login(from("1.1.1.1:1"), "k", &a), api::AccessControl::Outcome::kAllowed);
    ASSERT_EQ(access.login(from("1.1.1.1:1"), "k", &b), api::AccessControl::Outcome::kAllowed);
    EXPECT_TRUE(access.has_session(from("1.1.1.1:1", "", "c=" + a)));  // a is now the most recent
    ASSERT_EQ(access.login(from("1.1.1.1:1"), "k", &c), api::AccessControl::Outcome::kAllowed);
    EXPECT_TRUE(access.has_session(from("1.1.1.1:1", "", "c=" + a)));
    EXPECT_FALSE(access.has_session(from("1.1.1.1:1", "", "c=" + b)));
    EXPECT_TRUE(access.has_session(from("1.1.1.1:1", "", "c=" + c)));
    EXPECT_EQ(access.session_cookie(c), "c=" + c + "; Path=/; HttpOnly; SameSite=Strict");
}

}  // namespace
}  // namespace kw::testing
