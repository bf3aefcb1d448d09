#include "api/node_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "base/gotext.h"

namespace kw::api {

namespace {

std::string strip_scheme_and_path(std::string s) {
    if (s.starts_with("https://")) s = s.substr(8);
    if (s.starts_with("http://")) s = s.substr(7);
    if (size_t slash = s.find('/'); slash != std::string::npos) s = s.substr(0, slash);
    return s;
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port". Brackets anywhere else are refused,
// or a host like "[[x" would be accepted and written back as an address nothing reads.
bool split(const std::string& s, std::string* host, std::string* port) {
    if (s.starts_with('[')) {
        size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
        *host = s.substr(1, close - 1);
        *port = s.substr(close + 2);
        return port->find_first_of(":[]") == std::string::npos && host->find('[') == std::string::npos;
    }
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || s.find(':') != colon) return false;
    if (s.find_first_of("[]") != std::string::npos) return false;
    *host = s.substr(0, colon);
    *port = s.substr(colon + 1);
    return true;
}

}  // namespace

Result<HostPort> splitHostPort(const std::string& typed) {
    std::string s = strip_scheme_and_path(typed);
    std::string host, port;
    if (!split(s, &host, &port)) return Error("expected host:port (e.g. 192.168.1.42:1234), got " + quote(typed));
    HostPort hp;
    try {
        size_t used = 0;
        hp.port = std::stoi(port, &used);
        if (used != port.size()) throw std::invalid_argument("port");
    } catch (...) {
        return Error("invalid port " + quote(port));
    }
    hp.host = host;
    hp.normal = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    return hp;
}

std::string hostOnly(const std::string& address) {
    std::string s = strip_scheme_and_path(address);
    std::string host, port;
    return split(s, &host, &port) ? host : s;
}

bool isOwnCoordinator(const std::string& host, int port, int coordinator_port) {
    if (port != coordinator_port) return false;
    if (host == "localhost") return true;
    in_addr a4{};
    in6_addr a6{};
    bool v4 = inet_pton(AF_INET, host.c_str(), &a4) == 1;
    bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    if (!v4 && !v6) return false;  // a host name other than localhost never matches
    if (v4 && (ntohl(a4.s_addr) >> 24) == 127) return true;
    if (v6 && IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool mine = false;
    for (ifaddrs* i = list; i && !mine; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (v4 && i->ifa_addr->sa_family == AF_INET)
            mine = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a4.s_addr;
        if (v6 && i->ifa_addr->sa_family == AF_INET6)
            mine = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &a6, sizeof a6) == 0;
    }
    freeifaddrs(list);
    return mine;
}

}  // namespace kw::api
