#pragma once
// Text forms that the system shares with Go programs and their users: durations,
// %q quoting, %v of lists, RFC 3339 times.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kw {

using Nanos = std::chrono::nanoseconds;

// Go's time.ParseDuration: "1h30m", "-1.5s", "300ms", "2us", "2µs", "0".
// Errors read like Go's: time: invalid duration "x", time: missing unit in duration "3600",
// time: unknown unit "d" in duration "3d".
Result<Nanos> parse_duration(std::string_view text);
// Go's Duration.String: "1.503ms", "2.1s", "1h0m0s", "0s".
std::string format_duration(Nanos d);
template <typename Rep, typename Period>
std::string format_duration(std::chrono::duration<Rep, Period> d) {
    return format_duration(std::chrono::duration_cast<Nanos>(d));
}
// Rounds to a multiple of m, halfway values away from zero (Go's Duration.Round).
Nanos round_duration(Nanos d, Nanos m);

// Go's %q of a string: double-quoted with Go escapes; printable Unicode kept as is.
std::string quote(std::string_view s);
// Go's %v of a list of strings: "[a b c]".
std::string format_list(const std::vector<std::string>& items);

// RFC 3339 with nanoseconds trimmed as Go's time.RFC3339Nano writes it, in UTC ("Z").
std::string format_rfc3339(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Go's strconv.FormatFloat(f, 'g', -1, 64) / %g.
std::string format_float_g(double v);
// Go's strconv.FormatFloat(f, 'f', -1, 64): shortest digits, no exponent, padded with zeros
// (1e20 gives "100000000000000000000", 1.2345678901234568e20 gives "123456789012345680000").
std::string format_float_f(double v);

}  // namespace kw
