#include "net/middleware.h"

#include <gtest/gtest.h>

namespace kw::net {
namespace {

TEST(SiteGuard, HostAndOriginRules) {
    SiteGuardOptions opts{"devbox", {"ide.corp.test"}};
    struct Case {
        const char* method;
        const char* host;
        const char* origin;  // null: no Origin header
        bool allowed;
    } cases[] = {
        {"GET", "127.0.0.1:8080", nullptr, true},
        {"GET", "[::1]:8080", nullptr, true},
        {"GET", "192.168.1.20:8080", nullptr, true},  // any IP literal: no DNS to rebind
        {"GET", "localhost:8080", nullptr, true},
        {"GET", "LocalHost", nullptr, true},
        {"GET", "app.localhost:8080", nullptr, true},
        {"GET", "devbox:8080", nullptr, true},
        {"GET", "devbox.local:8080", nullptr, true},
        {"GET", "ide.corp.test:8080", nullptr, true},
        {"GET", "attacker.example:8080", nullptr, false},
        {"GET", "", nullptr, true},
        {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"POST", "localhost:8080", "http://localhost:8080", true},
        {"POST", "localhost", "http://localhost", true},
        {"POST", "127.0.0.1:8080", "http://localhost:8080", false},
        {"POST", "127.0.0.1:8080", "http://127.0.0.1:9999", false},
        {"POST", "127.0.0.1:8080", "https://attacker.example", false},
        {"POST", "127.0.0.1:8080", "null", false},
        {"DELETE", "127.0.0.1:8080", "http://attacker.example", false},
        {"GET", "127.0.0.1:8080", "http://attacker.example", true},
        {"OPTIONS", "127.0.0.1:8080", "http://attacker.example", true},
        {"POST", "127.0.0.1:8080", nullptr, true},
    };
    for (const auto& c : cases) {
        Request r;
        r.method = c.method;
        r.host = c.host;
        if (c.origin) r.headers.add("Origin", c.origin);
        EXPECT_EQ(site_guard_refusal(r, opts).empty(), c.allowed) << c.method << " " << c.host << " " << (c.origin ? c.origin : "");
    }
}

TEST(ConstantTimeEquals, ComparesWholeStrings) {
    EXPECT_TRUE(constant_time_equals("Bearer k", "Bearer k"));
    EXPECT_FALSE(constant_time_equals("Bearer k", "Bearer kk"));
    EXPECT_FALSE(constant_time_equals("Bearer k", "Bearer j"));
    EXPECT_FALSE(constant_time_equals("", "x"));
    EXPECT_TRUE(constant_time_equals("", ""));
}

}  // namespace
}  // namespace kw::net
