#include "tools/http_get.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/strings.h"
#include "net/url.h"
#include "tools/builtins.h"

namespace kw::tools {

namespace {

constexpr int kMaxRedirects = 10;  // as Go's client

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string unbracket(std::string host) {
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return to_lower(host);
}

}  // namespace

AllowedHosts::AllowedHosts(const std::vector<std::string>& entries) {
    for (const std::string& raw : entries) {
        std::string e = trim_space(raw);
        if (e.empty()) continue;
        Entry entry;
        if (e.front() == '[') {
            size_t close = e.find(']');
            entry.host = unbracket(e.substr(0, close == std::string::npos ? e.size() : close + 1));
            if (close != std::string::npos && close + 1 < e.size() && e[close + 1] == ':') entry.port = e.substr(close + 2);
        } else if (std::count(e.begin(), e.end(), ':') == 1) {
            entry.host = to_lower(e.substr(0, e.find(':')));
            entry.port = e.substr(e.find(':') + 1);
        } else {
            entry.host = to_lower(e);  // a name, an IPv4 address or a bare IPv6 one
        }
        entries_.push_back(std::move(entry));
    }
}

bool AllowedHosts::allows(const std::string& host, const std::string& port) const {
    const std::string h = unbracket(host);
    for (const Entry& e : entries_)
        if (e.host == h && (e.port.empty() || e.port == port)) return true;
    return false;
}

net::HttpClient web_client(const WebConfig& web, Clock::duration timeout) {
    std::vector<std::string> allowed = web.allow_hosts;
    if (auto search = net::parse_url(web.search_base_url))
        allowed.push_back(net::join_host_port(search->host, search->port_or_default()));
    auto hosts = std::make_shared<AllowedHosts>(allowed);

    net::ClientOptions opts;
    opts.timeout = timeout;
    opts.follow_redirects = false;
    opts.check_destination = [hosts](const std::string& host, const std::string& port, const sockaddr* addr) -> Status {
        if (hosts->allows(host, port)) return {};
        std::string why = addr ? net::restricted_reason(addr) : net::restricted_reason(host);
        if (why.empty()) return {};
        std::string where = addr ? net::address_text(addr) : host;
        return Error(fmt::format("destination {} is {}; tools.allow_hosts can let {} through", where, why,
                                 net::join_host_port(host, port)));
    };
    return net::HttpClient(opts);
}

Result<CappedPage> get_capped(const Ctx& ctx, const net::HttpClient& client, const std::string& url, size_t cap,
                              bool* failed_after_head) {
    std::string current = url;
    for (int hop = 0;; ++hop) {
        net::ClientRequest req;
        req.url = current;
        req.headers.set("User-Agent", kUserAgent);
        CappedPage page;
        bool head = false;
        std::string location;
        auto res = client.stream_body(
            ctx, req,
            [&](const net::ClientResponse& r) {
                head = true;
                page.status = r.status;
                // A redirect's body is nobody's page: the next hop is asked instead.
                if (!client.options().follow_redirects && is_redirect(r.status)) location = r.headers.get("Location");
                return location.empty();
            },
            [&](std::string_view data) {
                size_t room = cap - page.body.size();
                page.body.append(data.substr(0, room));
                return page.body.size() < cap;  // full: the transfer ends here
            });
        if (failed_after_head) *failed_after_head = head && location.empty();
        if (!res) return res.error();
        if (location.empty()) {
            if (!head) page.status = res->status;
            return page;
        }
        auto next = net::resolve_reference(current, location);
        auto parts = next ? net::parse_url(*next) : std::nullopt;
        // Go names the request the caller made in a redirect's failure.
        const std::string shown = "Get " + quote(url);
        if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
            return Error(shown + ": unsupported protocol scheme " + quote(parts ? parts->scheme : ""));
        if (hop + 1 >= kMaxRedirects) return Error(shown + ": stopped after 10 redirects");
        current = *next;
    }
}

}  // namespace kw::tools
