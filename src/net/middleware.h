#pragma once
// The wrappers around the router: request logging with byte counting, the slow-request log,
// and the site rules that refuse what pages of other sites send. Each wrapping writer keeps the writer it
// wraps reachable, so flushing and connection take-over reach the real connection.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "net/http.h"

namespace kw::net {

// Process-wide byte counters read by the metrics endpoint.
std::atomic<uint64_t>& bytes_received();
std::atomic<uint64_t>& bytes_sent();

// Logs "METHOD PATH ELAPSED" once the handler returns; counts request and answer bytes.
Handler with_request_log(Handler next);
// The request log's line for a request that began at `start` and is answered now (for
// requests refused before they reach the handlers).
void log_request(const Request& r, int status, Clock::time_point start);
// Logs "[SLOW] METHOD PATH STATUS ELAPSED" for requests taking longer than 500 ms.
Handler with_slow_log(Handler next);

// Refuses what a web page on another site could send to a server on this machine:
// a Host header naming a DNS name that is not this machine (DNS rebinding); on every
// method but GET, HEAD and OPTIONS, an Origin whose host differs from Host; and on every
// path but the page and its files, an Origin of another site or the browser's own mark of
// a cross-site request (`Sec-Fetch-Site: cross-site`, which an <img> on another site sends
// without an Origin) — GET routes run git and read files, so a look must not be free.
struct SiteGuardOptions {
    std::string hostname;                    // the machine's host name
    std::vector<std::string> allowed_hosts;  // extra names accepted in Host
    // Origins ("https://app.example:8443") whose pages may call the API.
    std::vector<std::string> allowed_origins;
};
// Empty when allowed, else the refusal text (answered 403).
std::string site_guard_refusal(const Request& r, const SiteGuardOptions& options);

// Compares in time independent of where the first difference lies.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace kw::net
