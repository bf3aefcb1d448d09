// Whole-binary tests: the real program started on a free port with a temporary
// configuration, spoken to over HTTP as a client would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/coordinator_process.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;

// The program with a quiet configuration plus `extra_yaml`.
class Coordinator : public CoordinatorProcess {
public:
    explicit Coordinator(const std::string& extra_yaml = "", std::map<std::string, std::string> env = {},
                         const TempDir* dir = nullptr)
        : CoordinatorProcess(kQuietConfig + extra_yaml, std::move(env), dir) {}
};

int run_to_exit(const std::vector<std::string>& args, std::string* out, std::string* err, const std::string& cwd = "") {
    ChildProcess p(KW_BINARY, args, cwd);
    int code = p.wait(10s);
    if (out) *out = p.out();
    if (err) *err = p.err();
    return code;
}

TEST(CommandLine, VersionIgnoresBrokenConfig) {
    TempDir dir;
    dir.write("config.yaml", "port: [oops\n");
    std::string out;
    EXPECT_EQ(run_to_exit({"-version", "-config", dir.file("config.yaml")}, &out, nullptr), 0);
    EXPECT_EQ(out, "kilnworth v0.3.2\n");
    EXPECT_EQ(run_to_exit({"--version"}, &out, nullptr), 0);
    EXPECT_EQ(out, "kilnworth v0.3.2\n");
}

TEST(CommandLine, HelpAndUnknownFlags) {
    std::string err;
    EXPECT_EQ(run_to_exit({"-h"}, nullptr, &err), 0);
    EXPECT_NE(err.find("-config string"), std::string::npos);
    EXPECT_EQ(run_to_exit({"-bogus"}, nullptr, &err), 2);
    EXPECT_NE(err.find("flag provided but not defined: -bogus"), std::string::npos);
    EXPECT_NE(err.find("Usage of"), std::string::npos);
    EXPECT_EQ(run_to_exit({"-port", "abc"}, nullptr, &err), 2);
}

TEST(CommandLine, BadConfigurationIsFatal) {
    struct Case {
        const char* yaml;
        const char* expected;
    } cases[] = {
        {"cache:\n  ttl: 3600\n", "config: time: missing unit in duration \"3600\""},
        {"cache:\n  ttl: [1, 2]\n", "config: config: invalid duration YAML node"},
        {"", "config: EOF"},
        {"# only a comment\n", "config: EOF"},
        {"port: [oops\n", "config: yaml: "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("config.yaml", c.yaml);
        std::string err;
        EXPECT_EQ(run_to_exit({"-config", dir.file("config.yaml")}, nullptr, &err, dir.path()), 1) << c.yaml;
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.yaml << " gave: " << err;
        EXPECT_EQ(err.find("listening"), std::string::npos);
    }
}

TEST(CommandLine, UnknownModeIsFatal) {
    TempDir dir;
    std::string err;
    EXPECT_EQ(run_to_exit({"-mode", "Coordinator", "-config", dir.file("none.yaml")}, nullptr, &err, dir.path()), 1);
    EXPECT_NE(err.find("unknown mode \"Coordinator\" — use coordinator, worker, or mcp"), std::string::npos) << err;
}

TEST(Serving, HealthPageAndRoutingRules) {
    Coordinator c;
    ASSERT_TRUE(c.ready()) << c.proc().err();

    auto health = http(c.port(), "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("content-type"), "application/json");
    EXPECT_EQ(health.body, "{\"cache_size\":0,\"nodes_healthy\":0,\"nodes_total\":0,\"status\":\"ok\"}\n");

    auto page = http(c.port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("cache-control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("/assets/app.js"), std::string::npos);
    // The page loads from itself only, shows images from itself or inline data only, and is
    // framed by nobody; the assets (a folder listing is HTML too) carry the same.
    for (const auto& r : {page, http(c.port(), "GET", "/assets/app.js"), http(c.port(), "GET", "/assets/vendor/")}) {
        const std::string csp = r.header("content-security-policy");
        for (const char* part : {"default-src 'self'", "img-src 'self' data: blob:", "frame-ancestors 'none'",
                                 "script-src 'self';", "worker-src 'self' blob:"})
            EXPECT_NE(csp.find(part), std::string::npos) << part << " in " << csp;
        EXPECT_EQ(r.header("x-frame-options"), "DENY");
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    }

    auto missing = http(c.port(), "GET", "/nothing-here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.header("x-content-type-options"), "nosniff");

    auto wrong_method = http(c.port(), "POST", "/nothing-here");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.header("allow"), "GET, HEAD");
    EXPECT_EQ(http(c.port(), "DELETE", "/health").header("allow"), "GET, HEAD");

    auto head = http(c.port(), "HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(health.body.size()));

    auto redirect = http(c.port(), "GET", "/assets//app.css?x=1");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("location"), "/assets/app.css?x=1");
    EXPECT_EQ(http(c.port(), "GET", "/a/../health").header("location"), "/health");
}

TEST(Serving, EmbeddedAssets) {
    Coordinator c;
    ASSERT_TRUE(c.ready()) << c.proc().err();
    auto css = http(c.port(), "GET", "/assets/app.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(css.header("cache-control"), "no-cache, no-store, must-revalidate");

    for (const char* vendor : {"/assets/vendor/monaco/min/vs/loader.js", "/assets/vendor/xterm/lib/xterm.js",
                               "/assets/vendor/xterm/css/xterm.css", "/assets/vendor/xterm-addon-fit/lib/addon-fit.js",
                               "/assets/vendor/marked/lib/marked.umd.js"}) {
        auto r = http(c.port(), "GET", vendor);
        EXPECT_EQ(r.status, 200) << vendor;
        EXPECT_GT(r.body.size(), 100u) << vendor;
    }

    auto range = http(c.port(), "GET", "/assets/app.css", "Range: bytes=0-4\r\n");
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, css.body.substr(0, 5));
    EXPECT_EQ(range.header("content-range"), "bytes 0-4/" + std::to_string(css.body.size()));

    EXPECT_EQ(http(c.port(), "GET", "/assets/nope.js").status, 404);
    auto listing = http(c.port(), "GET", "/assets/vendor/");
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find("monaco/"), std::string::npos);
    EXPECT_EQ(http(c.port(), "GET", "/assets/vendor").status, 301);
}

TEST(Serving, ApiKeyGuardsEveryRequest) {
    Coordinator c("auth:\n  api_key: s3cret\n");
    ASSERT_TRUE(c.ready()) << c.proc().err();
    EXPECT_NE(c.proc().err().find("API auth enabled — every request but the page, /health and the login needs the key"),
              std::string::npos);
    // A key-holding request reaches the router (405 here, as /health is GET only).
    struct Case {
        std::string header;
        int status;
    } cases[] = {
        {"", 401},
        {"Authorization: Bearer s3cret\r\n", 405},
        {"Authorization:    Bearer s3cret   \r\n", 405},
        {"Authorization: bearer s3cret\r\n", 401},
        {"Authorization: Bearer s3cre\r\n", 401},
        {"Authorization: Bearer s3cretX\r\n", 401},
    };
    for (const auto& k : cases) {
        auto r = http(c.port(), "POST", "/health", k.header);
        EXPECT_EQ(r.status, k.status) << k.header;
        if (k.status == 401) {
            EXPECT_EQ(r.body, "unauthorized\n");
        }
        EXPECT_EQ(http(c.port(), "GET", "/api/memo", k.header).status, k.status == 405 ? 200 : 401) << k.header;
    }
    EXPECT_EQ(http(c.port(), "GET", "/health").status, 200);
}

TEST(Serving, OpenApiIsAnnounced) {
    Coordinator c;
    ASSERT_TRUE(c.ready());
    EXPECT_NE(c.proc().err().find("API auth disabled"), std::string::npos);
}

TEST(Serving, CrossSiteRequestsAreRefused) {
    Coordinator c("auth:\n  allowed_hosts: [ide.example.test]\n");
    ASSERT_TRUE(c.ready()) << c.proc().err();
    std::string port = std::to_string(c.port());
    auto with_host = [&](const std::string& method, const std::string& host, const std::string& origin = "") {
        std::string req = method + " /health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
        if (!origin.empty()) req += "Origin: " + origin + "\r\n";
        if (method == "POST") req += "Content-Length: 0\r\n";
        return parse_response(raw_exchange(c.port(), req + "\r\n")).status;
    };
    EXPECT_EQ(with_host("GET", "evil.example.com:" + port), 403);       // DNS rebinding
    EXPECT_EQ(with_host("GET", "localhost:" + port), 200);
    EXPECT_EQ(with_host("GET", "127.0.0.1:" + port), 200);
    EXPECT_EQ(with_host("GET", "[::1]:" + port), 200);
    EXPECT_EQ(with_host("GET", "ide.example.test:" + port), 200);     // listed in auth.allowed_hosts
    EXPECT_EQ(with_host("POST", "127.0.0.1:" + port, "http://evil.example.com"), 403);
    EXPECT_EQ(with_host("POST", "127.0.0.1:" + port, "http://127.0.0.1:" + port), 405);  // same origin passes
    EXPECT_EQ(with_host("POST", "127.0.0.1:" + port), 405);                              // no Origin: SDKs, curl
    EXPECT_EQ(with_host("GET", "127.0.0.1:" + port, "http://evil.example.com"), 403);     // reads run git and read files
}

TEST(Serving, DevelopmentPagesOnlyWhenAsked) {
    TempDir dir;
    dir.write("web/chat.html", "<html>dev chat</html>");
    {
        Coordinator c("", {}, &dir);
        ASSERT_TRUE(c.ready());
        EXPECT_EQ(http(c.port(), "GET", "/chat").status, 404);
    }
    Coordinator c("", {{"KILNWORTH_DEV", "1"}}, &dir);
    ASSERT_TRUE(c.ready());
    auto chat = http(c.port(), "GET", "/chat");
    EXPECT_EQ(chat.status, 200);
    EXPECT_EQ(chat.body, "<html>dev chat</html>");
    EXPECT_EQ(http(c.port(), "GET", "/memo").status, 404);  // not present on disk
}

TEST(Lifecycle, SigtermShutsDownCleanly) {
    Coordinator c;
    ASSERT_TRUE(c.ready());
    c.proc().signal(SIGTERM);
    EXPECT_EQ(c.proc().wait(15s), 0);
    EXPECT_NE(c.proc().err().find("shutting down…"), std::string::npos);
}

TEST(Lifecycle, ShutdownWaitsForRequestInFlightUpToTheGrace) {
    Coordinator c;
    ASSERT_TRUE(c.ready());
    // A request whose body never finishes arriving keeps the server busy past the grace.
    int fd = connect_loopback(c.port());
    ASSERT_GE(fd, 0);
    std::string partial = "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc";
    send(fd, partial.data(), partial.size(), 0);
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    c.proc().signal(SIGTERM);
    EXPECT_EQ(c.proc().wait(20s), 1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 9s);
    EXPECT_NE(c.proc().err().find("coordinator: context deadline exceeded"), std::string::npos) << c.proc().err();
    close(fd);
}

TEST(Lifecycle, PortInUseIsFatal) {
    Coordinator first;
    ASSERT_TRUE(first.ready());
    TempDir dir;
    dir.write("config.yaml", "prewarm_model: false\n");
    std::string err;
    EXPECT_EQ(run_to_exit({"-config", dir.file("config.yaml"), "-port", std::to_string(first.port())}, nullptr, &err,
                          dir.path()),
              1);
    EXPECT_NE(err.find("coordinator: listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace kw::testing
