/*
 * Keeps routes in the order they were registered and picks one for a request. Registration cuts a
 * pattern into a method, decoded segments and a subtree flag. Serving first redirects a path that
 * is not in clean form, then looks up the raw path and passes the captured segments to the handler
 * through the request. Lookup tries a hash index of literal paths before it scans the whole table.
 * The table has no lock and lookups return pointers into it, so registration has to be finished
 * before requests are served.
 */
#include "net/router.h"

#include <algorithm>
#include <set>

#include "base/fsutil.h"

namespace kw::net {

std::vector<std::string> Router::patterns() const {
    std::vector<std::string> out;
    out.reserve(routes_.size());
    for (const auto& r : routes_) out.push_back(r.pattern);
    return out;
}

std::string clean_path(const std::string& p) {
    if (p.empty()) return "/";
    std::string cleaned = kw::clean_path(p.front() == '/' ? p : "/" + p);
    // A trailing slash is meaningful to routing (subtree patterns), so it survives cleaning.
    bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
    // The root already ends in its slash: "/a/.." cleans to "/" and stays so, while "/a/b/.."
    // cleans to "/a" and becomes "/a/".
    if (trailing && cleaned != "/") cleaned += "/";
    return cleaned;
}

namespace {

// Splits before decoding, so an escaped slash stays inside its segment: "/a%2Fb" gives the one
// part "a/b". A trailing slash yields a final empty part: "/a/" gives "a" and "", and "/" gives a
// single "". The argument must hold at least its leading slash.
std::vector<std::string> split_path(const std::string& raw_path) {
    std::vector<std::string> parts;
    size_t i = 1;  // skip the leading '/'
    for (;;) {
        size_t j = raw_path.find('/', i);
        std::string seg = raw_path.substr(i, j == std::string::npos ? std::string::npos : j - i);
        std::string decoded;
        // A segment that fails to decode is compared as it was written.
        parts.push_back(url_unescape(seg, &decoded, false) ? decoded : seg);
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return parts;
}

}  // namespace

void Router::handle(const std::string& pattern, Handler handler) {
    Route r;
    r.pattern = pattern;
    std::string path = pattern;
    size_t sp = pattern.find(' ');
    if (sp != std::string::npos) {
        r.method = pattern.substr(0, sp);
        path = pattern.substr(sp + 1);
    }
    r.subtree = path.ends_with('/');
    // Without its slash "/assets/" stores the one segment "assets"; "/" stores none and so matches
    // every path.
    std::string body = r.subtree ? path.substr(0, path.size() - 1) : path;
    if (!body.empty()) {
        for (const auto& seg : split_path(body)) {
            if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}')
                r.segments.push_back({seg.substr(1, seg.size() - 2), true});
            else
                r.segments.push_back({seg, false});
        }
    }
    r.handler = std::move(handler);
    // The index is keyed by the undecoded pattern text, so a pattern with '%' is left to the scan,
    // which compares decoded segments.
    const bool literal = !r.subtree && path.find('%') == std::string::npos &&
                         std::none_of(r.segments.begin(), r.segments.end(), [](const Segment& s) { return s.wildcard; });
    // Taken before the push, the size is the slot this route is about to fill. An index stays
    // valid when the vector grows, where a pointer would not.
    if (literal) literal_routes_[path].push_back(routes_.size());
    routes_.push_back(std::move(r));
}

bool Router::matches(const Route& route, const std::vector<std::string>& parts,
                     std::map<std::string, std::string>* params) {
    const auto& segs = route.segments;
    // A subtree needs at least one part beyond its own segments: "/assets/" takes "/assets/x" and
    // also "/assets/" (parts "assets" and ""), but not "/assets".
    if (route.subtree ? parts.size() <= segs.size() : parts.size() != segs.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
        if (segs[i].wildcard) {
            // An empty part never fills a wildcard, so "/nodes/" does not match "/nodes/{id}".
            if (parts[i].empty()) return false;
            if (params) (*params)[segs[i].text] = parts[i];
        } else if (segs[i].text != parts[i]) {
            return false;
        }
    }
    return true;
}

// For two routes that both match one path: a literal segment beats a wildcard in the same
// place, and a longer pattern beats a subtree pattern that it lies under.
bool Router::more_specific(const Route& a, const Route& b) {
    size_t n = std::min(a.segments.size(), b.segments.size());
    bool a_literal_somewhere = false, b_literal_somewhere = false;
    for (size_t i = 0; i < n; ++i) {
        if (a.segments[i].wildcard == b.segments[i].wildcard) continue;
        if (!a.segments[i].wildcard) a_literal_somewhere = true;
        else b_literal_somewhere = true;
    }
    // When each route has a literal where the other has a wildcard, neither wins here. "/a/{x}"
    // and "/{y}/b" tie on "/a/b", and the scan then keeps the one registered first.
    if (a_literal_somewhere != b_literal_somewhere) return a_literal_somewhere;
    if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
    return !a.subtree && b.subtree;
}

static bool method_accepts(const std::string& route_method, const std::string& method) {
    return route_method.empty() || route_method == method || (route_method == "GET" && method == "HEAD");
}

const Router::Route* Router::find(const std::string& method, const std::string& path, Match* m) const {
    if (path.find('%') == std::string::npos) {
        if (auto it = literal_routes_.find(path); it != literal_routes_.end()) {
            for (size_t i : it->second) {
                // A literal route with another method settles nothing: the scan below may still
                // find a wildcard route that accepts this method, or collect the methods for
                // Allow.
                if (!method_accepts(routes_[i].method, method)) continue;
                m->status = 200;
                m->pattern = routes_[i].pattern;
                return &routes_[i];
            }
        }
    }
    auto parts = split_path(path);
    const Route* best = nullptr;
    std::set<std::string> allowed;
    bool any_path_match = false;
    for (const auto& r : routes_) {
        if (!matches(r, parts, nullptr)) continue;
        any_path_match = true;
        if (!method_accepts(r.method, method)) {
            allowed.insert(r.method);
            if (r.method == "GET") allowed.insert("HEAD");
            continue;
        }
        if (!best || more_specific(r, *best)) best = &r;
    }
    if (best) {
        m->status = 200;
        m->pattern = best->pattern;
        // Captures are filled in only for the winner; doing it during the scan would leave names
        // from losing routes in the map.
        matches(*best, parts, &m->params);
        return best;
    }
    m->status = any_path_match ? 405 : 404;
    // The set sorts and removes repeats: GET and POST routes on one path give "GET, HEAD, POST".
    for (const auto& a : allowed) m->allow += (m->allow.empty() ? "" : ", ") + a;
    return nullptr;
}

Router::Match Router::match(const std::string& method, const std::string& path) const {
    Match m;
    find(method, path, &m);
    return m;
}

void Router::serve(Request& r, ResponseWriter& w) const {
    // The raw form keeps "%2F" distinct from a real slash until the path has been split.
    const std::string& raw = r.raw_path.empty() ? r.path : r.raw_path;
    std::string cleaned = clean_path(raw);
    if (cleaned != raw && r.method != "CONNECT") {
        std::string target = cleaned;
        if (!r.raw_query.empty()) target += "?" + r.raw_query;
        // 301 lets clients re-send a POST as a GET; 308 keeps the method and the body.
        reply_redirect(r, w, target, r.method == "GET" || r.method == "HEAD" ? 301 : 308);
        return;
    }
    Match m;
    const Route* route = find(r.method, raw, &m);
    // "/assets" with only "/assets/" registered: send the client to the subtree root,
    // unless something registered takes the bare path itself.
    const bool exact = route && !route->subtree;
    // A broader subtree does not count as taking the bare path: with "/" and "/assets/"
    // registered, "/assets" is found under "/" but still gets the redirect.
    if (!raw.ends_with('/') && !exact) {
        auto parts_slash = split_path(raw + "/");
        for (const auto& rt : routes_) {
            // The extra part is the empty one after the added slash, so equal counts pick the
            // subtree's own root and not one further up.
            if (rt.subtree && rt.segments.size() + 1 == parts_slash.size() && matches(rt, parts_slash, nullptr) &&
                std::none_of(rt.segments.begin(), rt.segments.end(), [](const Segment& s) { return s.wildcard; })) {
                std::string target = raw + "/";
                if (!r.raw_query.empty()) target += "?" + r.raw_query;
                reply_redirect(r, w, target, 301);
                return;
            }
        }
    }
    if (!route) {
        if (m.status == 405) {
            w.header().set("Allow", m.allow);
            reply_error(w, "Method Not Allowed", 405);
        } else {
            reply_error(w, "404 page not found", 404);
        }
        return;
    }
    r.path_params = std::move(m.params);
    route->handler(r, w);
}

// The handler holds a bare pointer to this router, which must outlive it and stay at the same
// address.
Handler Router::as_handler() const {
    return [this](Request& r, ResponseWriter& w) { serve(r, w); };
}

}  // namespace kw::net
