#include "api/request_gate.h"

namespace kw::api {

RequestGate::RequestGate(const net::Router& router, AccessControl& access, net::SiteGuardOptions site)
    : router_(router), access_(access), site_(std::move(site)) {}

bool RequestGate::open_without_key(const std::string& method, const std::string& path) {
    bool read = method == "GET" || method == "HEAD";
    if (read) return path == "/" || path == "/health" || path.starts_with("/assets/") || path == "/api/auth/status";
    return method == "POST" && (path == "/api/auth/login" || path == "/api/auth/logout");
}

uint64_t RequestGate::body_limit(const net::Request& r) const {
    if (body_limits_.empty()) return kDefaultBodyLimit;
    auto m = router_.match(r.method, net::clean_path(r.path));
    auto it = m.status == 200 ? body_limits_.find(m.pattern) : body_limits_.end();
    return it == body_limits_.end() ? kDefaultBodyLimit : it->second;
}

net::HeaderVerdict RequestGate::decide(net::Request& r, net::ResponseWriter& w) const {
    auto start = Clock::now();
    auto refuse = [&](std::string_view message, int status) {
        net::reply_error(w, message, status);
        net::log_request(r, start);
        return net::HeaderVerdict{true, 0};
    };
    if (std::string refusal = net::site_guard_refusal(r, site_); !refusal.empty()) return refuse(refusal, 403);
    bool keyed = access_.key_required() && !open_without_key(r.method, net::clean_path(r.path));
    if (keyed) {
        switch (access_.check(r)) {
            case AccessControl::Outcome::kAllowed:
                break;
            case AccessControl::Outcome::kUnauthorized:
                return refuse("unauthorized", 401);
            case AccessControl::Outcome::kThrottled:
                w.header().set("Retry-After", "60");
                return refuse("too many failed attempts", 429);
        }
    }
    if (access_.key_required() && !keyed) return net::HeaderVerdict{false, kOpenBodyLimit};
    return net::HeaderVerdict{false, body_limit(r)};
}

}  // namespace kw::api
