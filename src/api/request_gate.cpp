#include "api/request_gate.h"

#include <charconv>

#include "api/openai_error.h"
#include "base/strings.h"

namespace kw::api {

namespace {

// OpenAI's clients read failures on /v1 from an error object; the IDE and cluster routes
// that share the prefix, and everything else, keep the plain text their callers read.
bool openai_path(const std::string& path) {
    if (!path.starts_with("/v1/")) return false;
    for (const char* own : {"/v1/code/", "/v1/agent/", "/v1/nodes", "/v1/events"})
        if (path.starts_with(own)) return false;
    return true;
}

const char* openai_type(int status) {
    switch (status) {
        case 401: return "invalid_request_error";
        case 403: return "permission_error";
        case 429: return "rate_limit_error";
        default: return "invalid_request_error";
    }
}

const char* openai_code(int status) {
    switch (status) {
        case 401: return "invalid_api_key";
        case 413: return "request_too_large";
        case 429: return "rate_limit_exceeded";
        default: return "";
    }
}

// The declared body length, when there is one that reads as a number.
bool declared_length(const net::Request& r, uint64_t* n) {
    std::string v = trim_space(r.headers.get("Content-Length"));
    if (v.empty()) return false;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *n);
    return ec == std::errc() && end == v.data() + v.size();
}

}  // namespace

RequestGate::RequestGate(const net::Router& router, AccessControl& access, net::SiteGuardOptions site)
    : router_(router), access_(access), site_(std::move(site)) {}

bool RequestGate::open_without_key(const std::string& method, const std::string& path) {
    bool read = method == "GET" || method == "HEAD";
    if (read) return path == "/" || path == "/health" || path.starts_with("/assets/") || path == "/api/auth/status";
    return method == "POST" && (path == "/api/auth/login" || path == "/api/auth/logout");
}

bool RequestGate::allowed_origin(const std::string& origin) const {
    for (const auto& o : site_.allowed_origins)
        if (net::iequals(o, origin)) return true;
    return false;
}

uint64_t RequestGate::body_limit(const net::Request& r) const {
    if (body_limits_.empty()) return kDefaultBodyLimit;
    auto m = router_.match(r.method, net::clean_path(r.path));
    auto it = m.status == 200 ? body_limits_.find(m.pattern) : body_limits_.end();
    return it == body_limits_.end() ? kDefaultBodyLimit : it->second;
}

net::HeaderVerdict RequestGate::decide(net::Request& r, net::ResponseWriter& w) const {
    auto start = Clock::now();
    const std::string path = net::clean_path(r.path);
    auto refuse = [&](std::string_view message, int status) {
        if (openai_path(path)) write_openai_error(w, status, message, openai_type(status), openai_code(status));
        else net::reply_error(w, message, status);
        net::log_request(r, status, start);
        return net::HeaderVerdict{true, 0};
    };
    if (std::string refusal = net::site_guard_refusal(r, site_); !refusal.empty()) return refuse(refusal, 403);
    if (const std::string origin = trim_space(r.headers.get("Origin")); !origin.empty() && allowed_origin(origin)) {
        // A page of a listed origin may read the answers, refusals included; its preflight
        // carries no key, so it is answered here, before the key is asked for.
        w.header().set("Access-Control-Allow-Origin", origin);
        w.header().set("Vary", "Origin");
        if (r.method == "OPTIONS" && r.headers.has("Access-Control-Request-Method")) {
            std::string asked = trim_space(r.headers.get("Access-Control-Request-Headers"));
            w.header().set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
            w.header().set("Access-Control-Allow-Headers", asked.empty() ? "Authorization, Content-Type" : asked);
            w.header().set("Access-Control-Max-Age", "600");
            w.write_header(204);
            net::log_request(r, 204, start);
            return net::HeaderVerdict{true, 0};
        }
        w.header().set("Access-Control-Expose-Headers", "x-should-retry, Retry-After");
    }
    bool keyed = access_.key_required() && !open_without_key(r.method, path);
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
    uint64_t limit = access_.key_required() && !keyed ? kOpenBodyLimit : body_limit(r);
    // A body declared too large is refused now, in the route's own shape, without being read.
    if (uint64_t declared = 0; declared_length(r, &declared) && declared > limit) return refuse("request body too large", 413);
    return net::HeaderVerdict{false, limit};
}

}  // namespace kw::api
