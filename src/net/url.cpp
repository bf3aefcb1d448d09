#include "net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "net/headers.h"

namespace kw::net {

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

std::optional<UrlParts> parse_url(std::string_view url) {
    if (url.find("://") == std::string_view::npos) return std::nullopt;  // curl would guess a scheme
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return std::nullopt;
    std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart p, std::string& out) {
        char* s = nullptr;
        if (curl_url_get(u.get(), p, &s, 0) == CURLUE_OK && s) out = s;
        curl_free(s);
    };
    UrlParts parts;
    part(CURLUPART_SCHEME, parts.scheme);
    part(CURLUPART_HOST, parts.host);
    part(CURLUPART_PORT, parts.port);
    part(CURLUPART_PATH, parts.path);
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    for (auto& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (parts.path.empty()) parts.path = "/";
    return parts;
}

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
