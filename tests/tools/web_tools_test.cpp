// web_search and fetch_url against a page server on loopback: nothing here leaves the
// machine.

#include <gtest/gtest.h>

#include "support/page_server.h"
#include "tools/builtins.h"

namespace kw::tools {
namespace {

using namespace std::chrono_literals;

struct Web {
    testing::PageServer pages;
    WebConfig cfg;
    // The page server is reached as the search page's host; 127.0.0.1:1 is let through so
    // that a refused connection can be seen.
    Web() {
        cfg.search_base_url = pages.url();
        cfg.allow_hosts = {"127.0.0.1:1"};
    }
    ToolResult search(const Params& p) { return *web_search_tool(cfg)(Ctx::background(), p); }
    ToolResult fetch(const Params& p, const Ctx& ctx = Ctx::background()) { return *fetch_url_tool(cfg)(ctx, p); }
};

TEST(WebSearch, ReadsTheResultsPage) {
    Web web;
    auto r = web.search({{"query", "kilnworth tools & more"}});
    ASSERT_TRUE(r.success) << r.error;
    // The query is form-encoded: spaces become "+" and the "&" becomes "%26", or it would start a
    // second parameter.
    EXPECT_EQ(web.pages.targets().back(), "/html/?q=kilnworth+tools+%26+more");
    EXPECT_EQ(web.pages.last_user_agent(), "Mozilla/5.0 (compatible; kilnworth/1.0)");
    EXPECT_TRUE(r.output.starts_with("[1] Result 1 & more\n    https://example.org/one?a=1&b=2\n    Snippet <1> of the result\n\n"
                                     "[2] Result 2 & more\n    https://example.org/2\n    Snippet <2> of the result\n\n"))
        << r.output;
    // Counts the gaps between entries and adds one for the first entry, which has no gap before
    // it: five results have four gaps. An output without results would therefore also count as 1.
    auto count = [](const std::string& out) {
        size_t n = 0;
        for (size_t p = out.find("\n\n["); p != std::string::npos; p = out.find("\n\n[", p + 1)) ++n;
        return n + 1;
    };
    EXPECT_EQ(count(r.output), 5u);
    // The limit is capped at 10, a fraction is cut (2.7 gives 2), and a string is ignored, so "3"
    // gives the default of 5.
    EXPECT_EQ(count(web.search({{"query", "q"}, {"max_results", 50}}).output), 10u);
    EXPECT_EQ(count(web.search({{"query", "q"}, {"max_results", 2.7}}).output), 2u);
    EXPECT_EQ(count(web.search({{"query", "q"}, {"max_results", "3"}}).output), 5u);
    EXPECT_EQ(web.search({{"query", ""}}).error, "missing 'query' parameter");

    web.cfg.search_base_url = web.pages.url("/html-empty/");
    EXPECT_EQ(web.search({{"query", "q"}}).output, "No results found.");
    // Nothing is expected to listen on port 1, so the connection fails at once. The check stops at
    // "connect: " because the reason after it comes from the system.
    web.cfg.search_base_url = "http://127.0.0.1:1";
    auto down = web.search({{"query", "q"}});
    EXPECT_FALSE(down.success);
    EXPECT_TRUE(down.error.starts_with("search failed: Get \"http://127.0.0.1:1/html/?q=q\": dial tcp 127.0.0.1:1: connect: "))
        << down.error;
}

TEST(FetchURL, Pages) {
    Web web;
    struct Case {
        std::string path;
        std::string output;  // exact, or a prefix when it ends in '*'
    };
    // Shared by /page and /redirect/3: following redirects ends at the same text, though the head
    // still shows the address that was asked for.
    const std::string page_text = std::string("Article\n\nHeadline\n\n") + testing::kPageMarker + "\nSecond paragraph with spaces.";
    // An HTTP error status is not a failed fetch: the 404 page comes back with success true and
    // its status in the head. Reading stops at 1048576 bytes, which is 1 MiB.
    const Case cases[] = {
        {"/page", "URL: " + web.pages.url("/page") + " (HTTP 200)\n\n" + page_text},
        {"/scripted", "URL: " + web.pages.url("/scripted") + " (HTTP 200)\n\nVisible <text> Tom & Jerry's"},
        {"/only-script", "(no readable text; HTTP 200, 37 bytes)"},
        {"/missing", "URL: " + web.pages.url("/missing") + " (HTTP 404)\n\nNot Found\nNo page here."},
        {"/redirect/3", "URL: " + web.pages.url("/redirect/3") + " (HTTP 200)\n\n" + page_text},
        // Cut while reading: the server would go on for 256 MiB.
        {"/endless", "(no readable text; HTTP 200, 1048576 bytes)"},
    };
    for (const auto& c : cases) {
        // The blanks around the address must be trimmed, as the expected heads do not have them.
        auto r = web.fetch({{"url", "  " + web.pages.url(c.path) + " "}});
        EXPECT_TRUE(r.success) << c.path << ": " << r.error;
        EXPECT_EQ(r.output, c.output) << c.path;
    }
    // The bound is well above the 1 MiB the tool reads, because the server can fill socket buffers
    // before it notices that the connection is closed.
    EXPECT_LT(web.pages.endless_written(), 64u << 20);
    EXPECT_EQ(web.pages.last_user_agent(), "Mozilla/5.0 (compatible; kilnworth/1.0)");
}

TEST(FetchURL, Refusals) {
    Web web;
    struct Case {
        nlohmann::json url;
        std::string error;  // a prefix
    };
    const Case cases[] = {
        {"", "missing 'url' parameter"},
        {5, "missing 'url' parameter"},
        {"ftp://127.0.0.1/file", "url must be a valid http(s) URL"},
        {"not a url", "url must be a valid http(s) URL"},
        {"http://", "url must be a valid http(s) URL"},
        {"javascript:alert(1)", "url must be a valid http(s) URL"},
        {web.pages.url("/to-ftp"), "fetch failed: Get \"" + web.pages.url("/to-ftp") + "\": "},
        {web.pages.url("/loop"), "fetch failed: Get \"" + web.pages.url("/loop") + "\": stopped after 10 redirects"},
        {"http://127.0.0.1:1/", "fetch failed: Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: "},
    };
    for (const auto& c : cases) {
        auto r = web.fetch({{"url", c.url}});
        EXPECT_FALSE(r.success) << c.url;
        EXPECT_TRUE(r.error.starts_with(c.error)) << c.url << " gave " << r.error;
    }

    // A server that never answers holds the tool only as long as its caller waits.
    auto start = Clock::now();
    // The only limit set here is the caller's 300ms, and the 5s bound below leaves room for a slow
    // machine.
    auto r = web.fetch({{"url", web.pages.url("/hang")}}, Ctx::background().with_timeout(300ms));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r.error, "fetch failed: Get \"" + web.pages.url("/hang") + "\": context deadline exceeded");
}

// Pages are public ones: what a name resolves to is judged before connecting, at every
// redirect, and only the search page's host and tools.allow_hosts are let through.
TEST(FetchURL, RefusesDestinationsOffThePublicInternet) {
    testing::PageServer other;
    const std::string port = std::to_string(other.port());
    const std::string loopback_refusal = "destination 127.0.0.1 is a loopback address; tools.allow_hosts can let ";
    struct Case {
        std::vector<std::string> allow;
        std::string url;
        std::string error;  // what follows the request in the failure; "" when the page is read
    };
    const Case cases[] = {
        {{}, other.url("/page"), loopback_refusal + "127.0.0.1:" + port + " through"},
        {{"127.0.0.1:" + port}, other.url("/page"), ""},
        {{"127.0.0.1"}, other.url("/page"), ""},
        {{"127.0.0.1:1"}, other.url("/page"), loopback_refusal},
        // The name is let through, not what it resolves to.
        {{"127.0.0.1:" + port}, "http://localhost:" + port + "/page", loopback_refusal + "localhost:" + port},
        {{"localhost:" + port}, "http://LOCALHOST:" + port + "/page", ""},
        {{}, "http://10.0.0.1:9/", "destination 10.0.0.1 is a private address"},
        {{}, "http://169.254.169.254/latest/meta-data/", "destination 169.254.169.254 is a link-local address"},
        {{}, "http://[::1]:" + port + "/page", "destination ::1 is a loopback address; tools.allow_hosts can let [::1]:" + port},
        {{}, "http://0.0.0.0:" + port + "/page", "destination 0.0.0.0 is an unspecified address"},
        {{}, "http://2130706433:" + port + "/page", loopback_refusal},
    };
    for (const auto& c : cases) {
        Web web;
        web.cfg.search_base_url = "https://search.example";
        web.cfg.allow_hosts = c.allow;
        auto r = web.fetch({{"url", c.url}});
        if (c.error.empty()) {
            EXPECT_TRUE(r.success) << c.url << ": " << r.error;
        } else {
            EXPECT_FALSE(r.success) << c.url;
            EXPECT_TRUE(r.error.starts_with("fetch failed: Get \"" + c.url + "\": " + c.error)) << c.url << " gave " << r.error;
        }
    }
    EXPECT_EQ(other.targets().size(), 3u) << "refused destinations were reached";

    // A page on an allowed host cannot send the tool on to one that is not.
    Web web;
    auto r = web.fetch({{"url", web.pages.url("/away/" + port)}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "fetch failed: Get \"" + other.url("/page") + "\": " + loopback_refusal + "127.0.0.1:" + port + " through");
    EXPECT_EQ(other.targets().size(), 3u);
    web.cfg.allow_hosts.push_back("127.0.0.1:" + port);
    r = web.fetch({{"url", web.pages.url("/away/" + port)}});
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_TRUE(r.output.starts_with("URL: " + web.pages.url("/away/" + port) + " (HTTP 200)")) << r.output;

    // web_search's own host is let through, but not where its page redirects.
    web.cfg.allow_hosts.clear();
    web.cfg.search_base_url = web.pages.url("/away/" + port);
    auto search = web.search({{"query", "q"}});
    EXPECT_FALSE(search.success);
    EXPECT_EQ(search.error, "search failed: Get \"" + other.url("/page") + "\": " + loopback_refusal + "127.0.0.1:" + port + " through");
    EXPECT_EQ(other.targets().size(), 4u);
}

TEST(FetchURL, LongTextIsCutBetweenCharacters) {
    Web web;
    // The text starts with 7999 one-byte letters, so a two-byte character fills bytes 8000 and
    // 8001. A cut at 8000 would split it, so the whole character is dropped and 7999 bytes remain.
    // The head does not count towards the limit.
    auto r = web.fetch({{"url", web.pages.url("/long")}});
    ASSERT_TRUE(r.success) << r.error;
    // The page's text has a two-byte character across the 8000-byte mark.
    EXPECT_EQ(r.output, "URL: " + web.pages.url("/long") + " (HTTP 200)\n\n" + std::string(7999, 'a') + "\n…[truncated]");
}

}  // namespace
}  // namespace kw::tools
