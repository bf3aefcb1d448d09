#pragma once
// The wrappers around the router: request logging with byte counting, the API-key check,
// the slow-request log and the cross-site guard. Each wrapping writer keeps the writer it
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
// With a key: every method but GET, HEAD and OPTIONS needs "Authorization: Bearer <key>"
// (blanks around the value ignored, compared in constant time), else 401 "unauthorized".
Handler with_api_key(Handler next, std::string key);
// Logs "[SLOW] METHOD PATH STATUS ELAPSED" for requests taking longer than 500 ms.
Handler with_slow_log(Handler next);

// Refuses what a web page on another site could send to a server on this machine:
// a Host header naming a DNS name that is not this machine (DNS rebinding) and,
// on every method but GET, HEAD and OPTIONS, an Origin whose host differs from Host.
struct SiteGuardOptions {
    std::string hostname;                    // the machine's host name
    std::vector<std::string> allowed_hosts;  // extra names accepted in Host
};
Handler with_site_guard(Handler next, SiteGuardOptions options);
// The decision alone, for tests: empty when allowed, else the refusal text.
std::string site_guard_refusal(const Request& r, const SiteGuardOptions& options);

// Compares in time independent of where the first difference lies.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace kw::net
