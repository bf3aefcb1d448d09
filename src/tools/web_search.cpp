// web_search: the search engine's HTML-only results page, read with two patterns.

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/http.h"
#include "tools/builtins.h"
#include "tools/html_text.h"
#include "tools/http_get.h"
#include "tools/params.h"

namespace kw::tools {

namespace {

constexpr size_t kSearchPageCap = 512 * 1024;
constexpr int kDefaultResults = 5;
constexpr int kMaxResults = 10;

// One hit: title and snippet are trimmed text without tags, url is the link's href or the target
// found inside it.
struct searchResult {
    std::string title;
    std::string url;
    std::string snippet;
};

// The result links and snippets of the page, at most `n` of each, in page order.
std::vector<searchResult> parse_results(const std::string& page, int n) {
    // Compiled once and shared by later calls. The class has to come before the href within the
    // tag, and since '.' does not match a newline here, link text must sit on one line.
    static const RE2 link_re(R"re(<a[^>]*class="result__a"[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re");
    static const RE2 snippet_re(R"re(<a[^>]*class="result__snippet"[^>]*>(.*?)</a>)re");
    std::vector<std::pair<std::string, std::string>> links;
    re2::StringPiece in(page);
    std::string href, text;
    // FindAndConsume moves `in` past each match, so every turn finds the next link; the size test
    // comes first to stop at n.
    while (static_cast<int>(links.size()) < n && RE2::FindAndConsume(&in, link_re, &href, &text))
        links.emplace_back(href, text);
    std::vector<std::string> snippets;
    in = re2::StringPiece(page);
    while (static_cast<int>(snippets.size()) < n && RE2::FindAndConsume(&in, snippet_re, &text))
        snippets.push_back(text);

    std::vector<searchResult> out;
    for (size_t i = 0; i < links.size(); ++i) {
        searchResult r;
        r.title = trim_space(stripHTMLTags(links[i].second));
        r.url = links[i].first;
        // The engine's own redirect carries the target in `uddg`.
        if (r.url.find("uddg=") != std::string::npos) {
            std::string_view u = r.url;
            // Cuts out the query alone: "/l/?uddg=X&a=1#top" gives "uddg=X&a=1". An empty value
            // leaves the href as found.
            size_t q = u.find('?');
            if (q != std::string_view::npos) {
                std::string_view query = u.substr(q + 1);
                query = query.substr(0, query.find('#'));
                if (std::string target = net::query_value(query, "uddg"); !target.empty()) r.url = target;
            }
        }
        // Paired by position only; with fewer snippets than links, the last results keep an empty
        // one.
        if (i < snippets.size()) r.snippet = trim_space(stripHTMLTags(snippets[i]));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

ToolFunc web_search_tool(const WebConfig& web) {
    auto client = std::make_shared<net::HttpClient>(web_client(web, web.search_timeout));
    std::string base = trim_trailing_slashes(web.search_base_url);
    return [client, base](const Ctx& ctx, const Params& p) -> Result<ToolResult> {
        std::string query = string_param(p, "query");
        if (query.empty()) return failed("missing 'query' parameter");
        int n = kDefaultResults;
        // A count below one (0.5 included) asks for the default rather than for nothing.
        if (auto want = int_param(p, "max_results"); want && *want > 0) n = std::min(*want, kMaxResults);

        auto page = get_capped(ctx, *client, base + "/html/?q=" + net::query_escape(query), kSearchPageCap);
        if (!page) return failed("search failed: " + page.error().message());
        auto results = parse_results(page->body, n);
        if (results.empty()) return succeeded("No results found.");
        std::string out;
        for (size_t i = 0; i < results.size(); ++i)
            out += fmt::format("[{}] {}\n    {}\n    {}\n\n", i + 1, results[i].title, results[i].url, results[i].snippet);
        return succeeded(std::move(out));
    };
}

}  // namespace kw::tools
