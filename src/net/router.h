#pragma once
// Route table with method-and-pattern routes: "GET /v1/nodes/{id}/models", subtree patterns
// ending in "/", the most specific match winning, GET answering HEAD, clean-path redirects
// and 405 answers with an Allow header.

#include <string>
#include <unordered_map>
#include <vector>

#include "net/http.h"

namespace kw::net {

class Router {
public:
    // `pattern` is "METHOD /path"; the method may be left out to match every method.
    void handle(const std::string& pattern, Handler handler);

    void serve(Request& r, ResponseWriter& w) const;
    Handler as_handler() const;

    // Result of matching a method and a clean path, for inspection.
    struct Match {
        int status = 200;       // 200 found, 404 none, 405 other methods only
        std::string pattern;    // the winning route's pattern text
        std::string allow;      // with 405: "GET, HEAD"
        std::map<std::string, std::string> params;
    };
    Match match(const std::string& method, const std::string& path) const;

    size_t size() const { return routes_.size(); }
    // Every route's pattern, in the order registered.
    std::vector<std::string> patterns() const;

private:
    struct Segment {
        std::string text;  // literal text, or the wildcard's name
        bool wildcard = false;
    };
    struct Route {
        std::string method;  // empty: any
        std::string pattern;
        std::vector<Segment> segments;
        bool subtree = false;
        Handler handler;
    };
    static bool matches(const Route& route, const std::vector<std::string>& parts,
                        std::map<std::string, std::string>* params);
    static bool more_specific(const Route& a, const Route& b);
    const Route* find(const std::string& method, const std::string& path, Match* m) const;

    std::vector<Route> routes_;
    // Routes without wildcards that are not subtrees, by their path (indexes into routes_):
    // most requests name one exactly, and such a route beats every other that matches.
    std::unordered_map<std::string, std::vector<size_t>> literal_routes_;
};

// Go's path.Clean for URL paths, keeping a trailing slash.
std::string clean_path(const std::string& p);

}  // namespace kw::net
