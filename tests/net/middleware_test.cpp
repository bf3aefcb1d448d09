#include "net/middleware.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "base/log.h"
#include "support/log_capture.h"
#include "support/recording_writer.h"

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
        {"POST", "ide.corp.test", "https://ide.corp.test", true},  // behind a TLS proxy
        {"POST", "ide.corp.test", "https://ide.corp.test:443", true},
        {"POST", "ide.corp.test", "http://ide.corp.test:443", false},
        {"POST", "ide.corp.test:80", "https://ide.corp.test", false},
        {"POST", "127.0.0.1:8080", "http://localhost:8080", false},
        {"POST", "127.0.0.1:8080", "http://127.0.0.1:9999", false},
        {"POST", "127.0.0.1:8080", "https://attacker.example", false},
        {"POST", "127.0.0.1:8080", "null", false},
        {"DELETE", "127.0.0.1:8080", "http://attacker.example", false},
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

// Reads are guarded too (GET routes run git and read files); only the page and its files
// answer other sites, since a link to the IDE is a navigation from somewhere else.
TEST(SiteGuard, CrossSiteRequestsReachOnlyThePage) {
    SiteGuardOptions opts{"devbox", {}, {"https://app.example"}};
    struct Case {
        const char* method;
        const char* path;
        const char* origin;     // null: none
        const char* fetch_site; // Sec-Fetch-Site; null: none
        bool allowed;
    } cases[] = {
        {"GET", "/api/git/status", "http://attacker.example", nullptr, false},
        {"GET", "/api/git/status", nullptr, "cross-site", false},  // an <img> on another site
        {"GET", "/api/git/status", nullptr, "same-origin", true},
        {"GET", "/api/git/status", "http://127.0.0.1:8080", "same-origin", true},
        {"GET", "/api/git/status", nullptr, nullptr, true},  // not a browser
        {"OPTIONS", "/v1/models", "http://attacker.example", "cross-site", false},
        {"GET", "/", nullptr, "cross-site", true},
        {"GET", "/", "http://attacker.example", "cross-site", true},
        {"GET", "/assets/app.js", nullptr, "cross-site", true},
        {"POST", "/", "http://attacker.example", "cross-site", false},
        {"GET", "/v1/models", "https://app.example", "cross-site", true},  // listed origin
        {"POST", "/v1/chat/completions", "https://app.example", "cross-site", true},
        {"POST", "/v1/chat/completions", "https://app.example:444", "cross-site", false},
    };
    for (const auto& c : cases) {
        Request r;
        r.method = c.method;
        r.path = c.path;
        r.host = "127.0.0.1:8080";
        if (c.origin) r.headers.add("Origin", c.origin);
        if (c.fetch_site) r.headers.add("Sec-Fetch-Site", c.fetch_site);
        EXPECT_EQ(site_guard_refusal(r, opts).empty(), c.allowed) << c.method << " " << c.path;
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

namespace kw::net {
namespace {

using kw::testing::RecordingWriter;

TEST(Middleware, RequestAndSlowLogLines) {
    kw::testing::LogCapture logs;
    Handler slow = [](Request& r, ResponseWriter& w) {
        if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(600));
        w.write_header(418);
        w.write("body!");
        w.flush();
    };
    Handler chain = with_slow_log(with_request_log(slow));
    uint64_t sent_before = bytes_sent(), received_before = bytes_received();
    for (const char* path : {"/fast", "/slow"}) {
        Request r;
        r.method = "POST";
        r.path = path;
        r.content_length = 3;
        RecordingWriter w;
        chain(r, w);
        EXPECT_EQ(w.status, 418);
        EXPECT_EQ(w.flushes, 1);  // flush reaches the connection through both wrappers
    }
    EXPECT_EQ(bytes_sent() - sent_before, 10u);
    EXPECT_EQ(bytes_received() - received_before, 6u);
    std::vector<std::string> lines;
    {
        std::string all = logs.text();
        for (size_t p = 0, e; (e = all.find('\n', p)) != std::string::npos; p = e + 1) lines.push_back(all.substr(p, e - p + 1));
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d POST /fast 418 [0-9.]+(ns|µs|ms)\n$)"))) << lines[0];
    EXPECT_NE(lines[1].find("POST /slow 418 "), std::string::npos);
    EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"( \[SLOW\] POST /slow 418 [0-9.]+ms\n$)"))) << lines[2];
}

}  // namespace
}  // namespace kw::net
