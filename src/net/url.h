#pragma once
// URL parsing, in one place rather than by hand in every caller. It reads URLs the way curl's
// parser does, so a URL handed on to curl means the same host and port to both.

#include <optional>
#include <string>
#include <string_view>

namespace kw::net {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // without the brackets of an IPv6 address
    std::string port;    // as written, empty when absent
    std::string path;    // as written, dot segments kept; "/" at least

    // The scheme's usual port ("" for unknown schemes).
    std::string default_port() const;
    // The written port, else the scheme's usual one.
    std::string port_or_default() const;
    // "host[:port]" as written, brackets restored around an IPv6 host.
    std::string authority() const;
};

// An absolute URL ("scheme://host[:port][/path]"); nothing for text that is not one.
std::optional<UrlParts> parse_url(std::string_view url);

// A redirect's Location (absolute, scheme-relative, absolute path, relative path or query)
// resolved against the URL it came from, as RFC 3986 resolves references; nothing when the
// base is not an absolute URL.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view ref);

// "host:port", with brackets around an IPv6 host.
std::string join_host_port(std::string_view host, std::string_view port);

// localhost or a loopback address (127.0.0.0/8, ::1, IPv4-mapped 127.x). Go never sends
// requests for these through a proxy, so a local model server stays reachable behind one.
bool is_loopback_host(const std::string& host);

}  // namespace kw::net
