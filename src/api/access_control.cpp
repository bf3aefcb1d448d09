/*
 * Decides whether a request may pass, by session cookie or bearer key, and keeps the sessions and
 * failure counts behind that decision. Both check and login ask whether the client's address is
 * throttled before they compare a key, and a mismatch counts against that address. A login stores
 * only the SHA-256 of a fresh id, in a list ordered by use plus a map of iterators into it; the
 * two must change together. Methods ending in _locked expect their caller to hold mu_.
 */
#include "api/access_control.h"

#include "base/gotext.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/middleware.h"

namespace kw::api {

namespace {

// Client addresses with failures remembered at most; beyond it the stale ones are dropped.
constexpr size_t kMaxTrackedClients = 10000;

// Every value the Cookie header gives `name` (a browser may send two cookies of one name
// set for different paths).
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name) {
    std::vector<std::string_view> out;
    while (!header.empty()) {
        size_t semi = header.find(';');
        std::string_view pair = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) out.push_back(pair.substr(eq + 1));
    }
    return out;
}

}  // namespace

// expected_ must be built before key is moved into key_. Members initialise in the order the
// header declares them, so expected_ has to stay declared first.
AccessControl::AccessControl(std::string key, std::string cookie_name, AccessOptions options)
    : expected_(key.empty() ? "" : "Bearer " + key),
      key_(std::move(key)),
      cookie_name_(std::move(cookie_name)),
      options_(options) {}

std::string AccessControl::client_of(const net::Request& r) {
    const std::string& a = r.remote_addr;
    // An IPv6 address has colons of its own, so it is taken from between the brackets; otherwise
    // the last colon starts the port, and "host:5000" gives "host".
    if (a.starts_with('[')) return a.substr(1, a.find(']') - 1);
    return a.substr(0, a.rfind(':'));
}

// The window slides: times are stored oldest first, so expired ones leave from the front and the
// rest is the live count. With the default 10 per minute, the tenth failure blocks the address
// until the first of them is a minute old.
bool AccessControl::throttled_locked(const std::string& client, Clock::time_point now) {
    auto it = failures_.find(client);
    if (it == failures_.end()) return false;
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= options_.failure_window) times.pop_front();
    if (times.empty()) {
        failures_.erase(it);
        return false;
    }
    return static_cast<int>(times.size()) >= options_.max_failures;
}

void AccessControl::record_failure_locked(const net::Request& r, const std::string& client, Clock::time_point now) {
    if (failures_.size() >= kMaxTrackedClients) {
        for (auto it = failures_.begin(); it != failures_.end();)
            it = it->second.empty() || now - it->second.back() >= options_.failure_window ? failures_.erase(it)
                                                                                         : std::next(it);
    }
    auto& times = failures_[client];
    times.push_back(now);
    log::printf("auth: wrong key from {} ({} {})", client, r.method, r.path);
    // Equality logs this once on reaching the limit, since throttled_locked then turns further
    // keys away before they are counted.
    if (static_cast<int>(times.size()) == options_.max_failures)
        log::printf("auth: {} wrong keys from {} within {}; refusing its keys for a while", options_.max_failures,
                    client, format_duration(options_.failure_window));
}

bool AccessControl::session_live_locked(const net::Request& r) {
    if (sessions_.empty()) return false;
    const std::string header = r.headers.get("Cookie");
    for (std::string_view value : cookie_values(header, cookie_name_)) {
        // Looked up by digest, so the time a lookup takes says nothing about stored ids.
        auto it = sessions_.find(sha256_hex(value));
        if (it == sessions_.end()) continue;
        // splice moves the node to the front without invalidating its iterator, so the map entry
        // stays right.
        session_order_.splice(session_order_.begin(), session_order_, it->second);
        return true;
    }
    return false;
}

AccessControl::Outcome AccessControl::check(const net::Request& r) {
    if (!key_required()) return Outcome::kAllowed;
    const std::string client = client_of(r);
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    // A live session passes before the throttle is consulted, so wrong keys from a shared address
    // do not lock out browsers already logged in.
    if (session_live_locked(r)) return Outcome::kAllowed;
    // A request without a key is not a guess: a page that has not logged in yet sends a few.
    if (!r.headers.has("Authorization")) return Outcome::kUnauthorized;
    if (throttled_locked(client, now)) return Outcome::kThrottled;
    if (net::constant_time_equals(trim_space(r.headers.get("Authorization")), expected_)) return Outcome::kAllowed;
    record_failure_locked(r, client, now);
    return Outcome::kUnauthorized;
}

// *session is written only when a session is created; with no key configured the call is allowed
// and leaves it as it was.
AccessControl::Outcome AccessControl::login(const net::Request& r, std::string_view key, std::string* session) {
    if (!key_required()) return Outcome::kAllowed;
    const std::string client = client_of(r);
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (throttled_locked(client, now)) return Outcome::kThrottled;
    if (!net::constant_time_equals(key, key_)) {
        record_failure_locked(r, client, now);
        return Outcome::kUnauthorized;
    }
    *session = random_hex(32);
    if (sessions_.size() >= options_.max_sessions) {
        // The map entry goes first because its key is read from the list's last node.
        sessions_.erase(session_order_.back());
        session_order_.pop_back();
    }
    session_order_.push_front(sha256_hex(*session));
    sessions_[session_order_.front()] = session_order_.begin();
    return Outcome::kAllowed;
}

void AccessControl::logout(const net::Request& r) {
    const std::string header = r.headers.get("Cookie");
    std::lock_guard lock(mu_);
    for (std::string_view value : cookie_values(header, cookie_name_)) {
        auto it = sessions_.find(sha256_hex(value));
        if (it == sessions_.end()) continue;
        session_order_.erase(it->second);
        sessions_.erase(it);
    }
}

bool AccessControl::has_session(const net::Request& r) {
    std::lock_guard lock(mu_);
    return session_live_locked(r);
}

std::string AccessControl::session_cookie(const std::string& session) const {
    return cookie_name_ + "=" + session + "; Path=/; HttpOnly; SameSite=Strict";
}

// Name and Path must match those of session_cookie, or the browser would keep the old cookie;
// Max-Age=0 expires it at once.
std::string AccessControl::cleared_cookie() const {
    return cookie_name_ + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

}  // namespace kw::api
