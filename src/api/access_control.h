#pragma once
// Who may use the API. With a key configured, a request must carry it as a bearer key or
// carry the session cookie that a login with the key handed out; without one every request
// passes (single-user mode on loopback). Wrong keys are counted per client address and,
// past a limit within a window, every key that address offers is refused for the rest of it,
// so the key cannot be guessed at speed. Sessions live in memory: a restart logs browsers out.
//
// Thread-safe: every operation may be called from any request thread; mu_ guards the
// sessions and the failure counts, and is never held across anything slow.

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/ctx.h"
#include "net/http.h"

namespace kw::api {

struct AccessOptions {
    int max_failures = 10;  // wrong keys per client address within one window
    Clock::duration failure_window = std::chrono::minutes(1);
    size_t max_sessions = 1024;  // the least recently used one goes first
};

class AccessControl {
public:
    // `cookie_name` tells apart the sessions of coordinators on other ports of the same host
    // (browsers send a host's cookies to every port of it).
    AccessControl(std::string key, std::string cookie_name, AccessOptions options = AccessOptions());

    bool key_required() const { return !expected_.empty(); }
    const std::string& cookie_name() const { return cookie_name_; }

    enum class Outcome { kAllowed, kUnauthorized, kThrottled };
    // The request's bearer key or session cookie, checked.
    Outcome check(const net::Request& r);
    // A login with `key`; on success *session holds the new session's id.
    Outcome login(const net::Request& r, std::string_view key, std::string* session);
    // Ends the session the request's cookie names, if any.
    void logout(const net::Request& r);
    // Whether the request carries the cookie of a live session.
    bool has_session(const net::Request& r);

    // Set-Cookie values that hand a session to the browser and take it back.
    std::string session_cookie(const std::string& session) const;
    std::string cleared_cookie() const;

private:
    // The client's address without its port ("[::1]:5000" -> "::1").
    static std::string client_of(const net::Request& r);
    // True when `client` has used up its wrong keys for the current window; mu_ held.
    bool throttled_locked(const std::string& client, Clock::time_point now);
    // Counts a wrong key and logs it (never the key itself); mu_ held.
    void record_failure_locked(const net::Request& r, const std::string& client, Clock::time_point now);
    bool session_live_locked(const net::Request& r);

    const std::string expected_;  // "Bearer <key>"; empty without a key
    const std::string key_;
    const std::string cookie_name_;
    const AccessOptions options_;

    std::mutex mu_;
    // Wrong keys per client address, oldest first, within the window.
    std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
    // Sessions by the SHA-256 of their id, most recently used first.
    std::list<std::string> session_order_;
    std::unordered_map<std::string, std::list<std::string>::iterator> sessions_;
};

}  // namespace kw::api
