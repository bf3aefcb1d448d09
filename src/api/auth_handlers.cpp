/*
 * Connects the login routes to AccessControl: status reports whether the request would pass, login
 * trades a key for a cookie, and logout ends the session. The handlers hold a reference to the
 * access object, so it must outlive the router.
 */
#include "api/auth_handlers.h"

#include "api/server.h"

namespace kw::api {

namespace {

json::Value ok() {
    json::Value out = json::Value::object();
    out["status"] = "ok";
    return out;
}

}  // namespace

void register_auth_routes(net::Router& router, AccessControl& access) {
    router.handle("GET /api/auth/status", [&access](net::Request& r, net::ResponseWriter& w) {
        json::Value out = json::Value::object();
        // This is a full check, so a wrong bearer key sent here counts as a failure too.
        out["authenticated"] = access.check(r) == AccessControl::Outcome::kAllowed;
        out["required"] = access.key_required();
        writeJSON(w, 200, out);
    });
    router.handle("POST /api/auth/login", [&access](net::Request& r, net::ResponseWriter& w) {
        auto body = body_or_400(r, w);
        if (!body) return;
        std::string key;
        // A body that is no object or a key that is no string counts as missing and gets 400
        // before login, so it adds no failure.
        if (body->is_object() && body->contains("key") && (*body)["key"].is_string()) key = (*body)["key"].get<std::string>();
        if (key.empty()) return net::reply_error(w, "key is required", 400);
        std::string session;
        switch (access.login(r, key, &session)) {
            case AccessControl::Outcome::kAllowed:
                // The id stays empty when no key is configured, and then no cookie is set.
                if (!session.empty()) w.header().set("Set-Cookie", access.session_cookie(session));
                noStore(w);
                return writeJSON(w, 200, ok());
            case AccessControl::Outcome::kUnauthorized:
                return net::reply_error(w, "unauthorized", 401);
            case AccessControl::Outcome::kThrottled:
                w.header().set("Retry-After", "60");
                return net::reply_error(w, "too many failed attempts", 429);
        }
    });
    router.handle("POST /api/auth/logout", [&access](net::Request& r, net::ResponseWriter& w) {
        access.logout(r);
        // Sent even if no session was found, so a stale cookie is removed as well.
        w.header().set("Set-Cookie", access.cleared_cookie());
        writeJSON(w, 200, ok());
    });
}

}  // namespace kw::api
