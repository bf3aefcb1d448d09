#include "coordinator/listen_address.h"

#include <arpa/inet.h>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/log.h"

namespace kw::coordinator {

std::string listen_address(const std::string& bind_address, int port) {
    std::string host = bind_address;
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

bool is_loopback(const std::string& bind_address) {
    std::string host = bind_address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Status ensure_api_key(config::Config& cfg) {
    if (is_loopback(cfg.bind_address) || !cfg.auth.Key().empty()) return {};
    std::string path = cfg.Path.empty() ? "config.yaml" : cfg.Path;
    config::Config updated = cfg;
    updated.auth.api_key = random_hex(32);
    if (Status st = config::Save(path, updated, config::kOwnerOnly); !st)
        return st.error().wrap("listening on " + cfg.bind_address + " needs an API key, and saving a new one failed");
    cfg.auth.api_key = updated.auth.api_key;
    cfg.Path = path;
    std::string shown = absolute_path(path);
    log::printf("auth: listening on {} needs an API key; a new one is in auth.api_key of {} (owner-only)",
                cfg.bind_address, shown.empty() ? path : shown);
    return {};
}

}  // namespace kw::coordinator
