#include "net/destination.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "base/strings.h"

namespace kw::net {

namespace {

bool in_v4(uint32_t a, uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); }

uint32_t v4(int a, int b, int c, int d) {
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
           static_cast<uint32_t>(d);
}

std::string reason_v4(uint32_t a) {
    if (in_v4(a, v4(0, 0, 0, 0), 8)) return "an unspecified address";
    if (in_v4(a, v4(127, 0, 0, 0), 8)) return "a loopback address";
    if (in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) || in_v4(a, v4(192, 168, 0, 0), 16))
        return "a private address";
    if (in_v4(a, v4(169, 254, 0, 0), 16)) return "a link-local address";
    if (in_v4(a, v4(100, 64, 0, 0), 10)) return "a shared address";
    if (in_v4(a, v4(224, 0, 0, 0), 4)) return "a multicast address";
    if (in_v4(a, v4(240, 0, 0, 0), 4) || in_v4(a, v4(192, 0, 0, 0), 24)) return "a reserved address";
    return "";
}

uint32_t read_v4(const uint8_t* p) { return v4(p[0], p[1], p[2], p[3]); }

std::string reason_v6(const uint8_t* b) {
    static const uint8_t zero[16] = {};
    if (std::memcmp(b, zero, 16) == 0) return "an unspecified address";
    if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return "a loopback address";
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, zero, 12) == 0) {
        std::string r = reason_v4(read_v4(b + 12));
        return r.empty() && std::memcmp(b, zero, 12) == 0 ? "a reserved address" : r;  // ::a.b.c.d is long retired
    }
    static const uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, nat64, 12) == 0) return reason_v4(read_v4(b + 12));
    if (b[0] == 0x20 && b[1] == 0x02) {  // 6to4
        std::string r = reason_v4(read_v4(b + 2));
        if (!r.empty()) return r;
    }
    if ((b[0] & 0xfe) == 0xfc) return "a private address";                       // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "a link-local address";    // fe80::/10
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return "a private address";       // fec0::/10, site-local
    if (b[0] == 0xff) return "a multicast address";
    return "";
}

}  // namespace

std::string restricted_reason(const sockaddr* addr) {
    if (!addr) return "an unspecified address";
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        return reason_v4(ntohl(in->sin_addr.s_addr));
    }
    if (addr->sa_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(addr);
        return reason_v6(in->sin6_addr.s6_addr);
    }
    return "a reserved address";  // no other family reaches the internet
}

std::string restricted_reason(std::string_view host) {
    std::string h(host);
    if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    std::string lower = to_lower(h);
    while (!lower.empty() && lower.back() == '.') lower.pop_back();
    if (lower == "localhost" || lower.ends_with(".localhost")) return "a loopback address";
    in_addr a4{};
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return reason_v4(ntohl(a4.s_addr));
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return reason_v6(a6.s6_addr);
    return "";
}

std::string address_text(const sockaddr* addr) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr && addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
    else if (addr && addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
    return buf;
}

}  // namespace kw::net
