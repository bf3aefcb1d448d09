// fetch_url: one page, its readable text.

#include <fmt/format.h>

#include "base/strings.h"
#include "net/url.h"
#include "tools/builtins.h"
#include "tools/html_text.h"
#include "tools/http_get.h"
#include "tools/params.h"

namespace kw::tools {

namespace {

constexpr size_t kPageCap = 1 << 20;
constexpr size_t kTextCap = 8000;

// An absolute http or https URL with a host.
bool is_web_url(const std::string& url) {
    auto u = net::parse_url(url);
    return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

// At most `cap` bytes, never ending inside a UTF-8 sequence.
std::string cut_text(const std::string& s, size_t cap) {
    // Needs cap <= s.size(), which the caller's size test ensures. Steps back while the first byte
    // to be dropped is a continuation byte: with a three-byte character at 7999 to 8001, n goes
    // from 8000 to 7999 and the whole character is left out.
    size_t n = cap;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

ToolFunc fetch_url_tool(const WebConfig& web) {
    auto client = std::make_shared<net::HttpClient>(web_client(web, web.fetch_timeout));
    return [client](const Ctx& ctx, const Params& p) -> Result<ToolResult> {
        std::string raw = string_param(p, "url");
        if (raw.empty()) return failed("missing 'url' parameter");
        std::string url = trim_space(raw);
        if (!is_web_url(url)) return failed("url must be a valid http(s) URL");

        bool after_head = false;
        auto page = get_capped(ctx, *client, url, kPageCap, &after_head);
        if (!page) return failed((after_head ? "read failed: " : "fetch failed: ") + page.error().message());

        std::string text = extractReadableText(page->body);
        if (text.empty())
            return succeeded(fmt::format("(no readable text; HTTP {}, {} bytes)", page->status, page->body.size()));
        if (text.size() > kTextCap) text = cut_text(text, kTextCap) + "\n…[truncated]";
        return succeeded(fmt::format("URL: {} (HTTP {})\n\n{}", url, page->status, text));
    };
}

}  // namespace kw::tools
