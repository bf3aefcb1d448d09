#pragma once
// The look at every request that happens once its headers are in and before any of its body
// is read: the site rules (Host and Origin), then the key, then how large a body its route
// takes. Refusals are answered and logged here, so an unauthorised client can neither make
// the server hold a large body nor reach a handler.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "api/access_control.h"
#include "net/http_server.h"
#include "net/middleware.h"
#include "net/router.h"

namespace kw::api {

// Body limits: most routes take small JSON documents; a few carry conversations or files.
inline constexpr uint64_t kDefaultBodyLimit = 8ull << 20;
inline constexpr uint64_t kConversationBodyLimit = 32ull << 20;
// What a request that needs no key may send (a login): anyone can send one.
inline constexpr uint64_t kOpenBodyLimit = 4 << 10;

class RequestGate {
public:
    // `router` and `access` outlive the gate.
    RequestGate(const net::Router& router, AccessControl& access, net::SiteGuardOptions site);

    // A route (its pattern, as registered) whose bodies may be longer than the default.
    void set_body_limit(const std::string& pattern, uint64_t bytes) { body_limits_[pattern] = bytes; }

    net::HeaderVerdict decide(net::Request& r, net::ResponseWriter& w) const;

    // Reachable without the key: the health check, the page and its files (the login form
    // is part of the page), and logging in and out.
    static bool open_without_key(const std::string& method, const std::string& path);

private:
    uint64_t body_limit(const net::Request& r) const;
    bool allowed_origin(const std::string& origin) const;
    const net::Router& router_;
    AccessControl& access_;
    const net::SiteGuardOptions site_;
    std::unordered_map<std::string, uint64_t> body_limits_;
};

}  // namespace kw::api
