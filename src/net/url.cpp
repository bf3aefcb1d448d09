/*
 * Splits absolute URLs into scheme, host, port and path, resolves references against a base URL,
 * and tells loopback hosts from others. Parsing brings hosts to one form: IPv6 addresses lose
 * their brackets and zone, and older IPv4 spellings become dotted quads. The formatting functions
 * and the loopback test work on that bare form. Resolving handles text only and does not check the
 * host or port, so its result still has to go through parsing. The functions share no state.
 */
#include "net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/strings.h"
#include "net/headers.h"

namespace kw::net {

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port's: "::1" and "8080" give "[::1]:8080". The host must come without brackets, or it gets
// a second pair.
std::string join_host_port(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out = "[";
        out += host;
        out += "]";
    } else {
        out = host;
    }
    out += ':';
    out += port;
    return out;
}

// The comparison is case-sensitive and relies on the parser having lowered the scheme. Other
// schemes give an empty string.
std::string UrlParts::default_port() const {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    return "";
}

std::string UrlParts::port_or_default() const { return port.empty() ? default_port() : port; }

std::string UrlParts::authority() const {
    if (port.empty()) return host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return join_host_port(host, port);
}

namespace {

// The casts matter because the ctype functions are undefined for negative values, which a plain
// char can hold.
bool is_scheme(std::string_view s) {
    if (s.empty() || s.size() > 40 || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// A host name as curl's parser takes it: none of the bytes that end or delimit parts of a URL.
bool is_host_name(std::string_view host) {
    static constexpr std::string_view kRefused = "/:#?!@{}[]\\$'\"^`*<>=;,+&()%|";
    for (char c : host)
        if (kRefused.find(c) != std::string_view::npos) return false;
    return !host.empty();
}

// The dotted form of an IPv4 address written in one of the older forms ("127.1",
// "0x7f.0.0.1", "2130706433") that resolvers and curl accept; nothing for other names.
std::optional<std::string> dotted_ipv4(const std::string& host) {
    // This filter turns ordinary names away early. Names made only of these characters, such as
    // "face", pass it and are refused by inet_aton.
    if (host.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos) return std::nullopt;
    in_addr a{};
    if (::inet_aton(host.c_str(), &a) == 0) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &a, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

}  // namespace

namespace {

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    const bool absolute = path.starts_with('/');
    // The bound includes the end so that a trailing slash yields one last empty segment, which
    // puts the slash back when joining: "/a/" becomes "a" and "".
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view seg = path.substr(start, slash - start);
        const bool last = slash == path.size();
        if (seg == "..") {
            // A ".." with nothing left to remove is dropped, so "/../a" gives "/a".
            if (!out.empty()) out.pop_back();
            // A path ending in a dot segment names a directory, and the empty segment keeps its
            // slash: "/a/b/.." gives "/a/".
            if (last) out.emplace_back();
        } else if (seg == ".") {
            if (last) out.emplace_back();
        } else if (!(seg.empty() && start == 0 && absolute)) {
            out.push_back(seg);
        }
        start = slash + 1;
    }
    std::string joined = absolute ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) joined += '/';
        joined += out[i];
    }
    return joined;
}

}  // namespace

std::optional<std::string> resolve_reference(std::string_view base, std::string_view ref) {
    const size_t sep = base.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const size_t colon = ref.find(':');
    // A colon counts as a scheme's only before any '/', '?' or '#', so "a/b:c" stays relative.
    // With none of those present the search gives npos, which is larger than any colon position.
    // An absolute reference is returned unchanged, dot segments included.
    if (colon != std::string_view::npos && colon < ref.find_first_of("/?#") && is_scheme(ref.substr(0, colon)))
        return std::string(ref);
    std::string_view scheme = base.substr(0, sep);
    if (ref.starts_with("//")) return std::string(scheme) + ":" + std::string(ref);
    const size_t authority_end = std::min(base.find_first_of("/?#", sep + 3), base.size());
    std::string_view origin = base.substr(0, authority_end);
    std::string_view rest = base.substr(authority_end);
    std::string_view base_path = rest.substr(0, rest.find_first_of("?#"));
    std::string_view base_query = rest.substr(base_path.size());
    // The base's fragment is never inherited. What is left is empty or starts with '?', so it can
    // be appended as it is.
    base_query = base_query.substr(0, base_query.find('#'));
    if (ref.empty()) return std::string(origin) + std::string(base_path.empty() ? "/" : base_path) + std::string(base_query);
    if (ref.starts_with('#'))
        return std::string(origin) + std::string(base_path.empty() ? "/" : base_path) + std::string(base_query) +
               std::string(ref);
    if (ref.starts_with('?')) return std::string(origin) + std::string(base_path.empty() ? "/" : base_path) + std::string(ref);
    const size_t ref_path_end = std::min(ref.find_first_of("?#"), ref.size());
    std::string path;
    if (ref.starts_with('/')) {
        path = std::string(ref.substr(0, ref_path_end));
    } else {
        std::string_view dir = base_path.substr(0, base_path.rfind('/') == std::string_view::npos ? 0 : base_path.rfind('/') + 1);
        path = (dir.empty() ? "/" : std::string(dir)) + std::string(ref.substr(0, ref_path_end));
    }
    // Only the path goes through dot removal; dots in the reference's query or fragment stay.
    return std::string(origin) + remove_dot_segments(path) + std::string(ref.substr(ref_path_end));
}

std::optional<UrlParts> parse_url(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    // Read as unsigned, bytes from 0x80 up pass; as signed chars they would be negative and be
    // refused here.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;  // spaces and control bytes
    UrlParts parts;
    if (!is_scheme(url.substr(0, sep))) return std::nullopt;
    parts.scheme = to_lower(url.substr(0, sep));

    std::string_view rest = url.substr(sep + 3);
    const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view after = rest.substr(authority_end);
    // User information ends at the first '@': another one after it is a bad host.
    if (size_t at = authority.find('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view port;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string address(authority.substr(1, close - 1));
        address = address.substr(0, address.find('%'));  // the zone is not part of the host
        in6_addr a6{};
        if (::inet_pton(AF_INET6, address.c_str(), &a6) != 1) return std::nullopt;
        parts.host = address;
        std::string_view tail = authority.substr(close + 1);
        // After the bracket only a port may follow. A lone colon, as in "[::1]:", counts as no
        // port.
        if (!tail.empty() && tail.front() != ':') return std::nullopt;
        if (!tail.empty()) port = tail.substr(1);
    } else {
        // Splitting at the first colon leaves "1:2" as the port of "h:1:2", which the digit check
        // below refuses.
        size_t colon = authority.find(':');
        std::string_view host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (!host.empty() && !is_host_name(host)) return std::nullopt;
        parts.host = std::string(host);
        // The loopback test accepts only full dotted quads, so "127.1" has to be rewritten here to
        // be recognised there.
        if (auto dotted = dotted_ipv4(parts.host)) parts.host = *dotted;
    }
    if (parts.host.empty() && parts.scheme != "file") return std::nullopt;
    if (!port.empty()) {
        // Five digits at most keeps stoul from throwing on overflow.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        unsigned long number = std::stoul(std::string(port));
        if (number > 65535) return std::nullopt;
        // Going through the number drops leading zeros: "00080" is stored as "80".
        parts.port = std::to_string(number);
    }
    parts.path = std::string(after.substr(0, after.find_first_of("?#")));
    if (parts.path.empty()) parts.path = "/";
    return parts;
}

// Looks at the text alone and resolves nothing, so a name other than localhost gives false.
bool is_loopback_host(const std::string& host) {
    if (iequals(host, "localhost")) return true;
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
    return false;
}

}  // namespace kw::net
