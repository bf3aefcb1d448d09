/*
 * Reads typed values out of tool parameters; a missing key, a wrong type and a `p` that is no
 * object all look the same to the caller.
 */
#include "tools/params.h"

#include <climits>
#include <cmath>

namespace kw::tools {

namespace {
const nlohmann::json* find(const Params& p, const std::string& key) {
    if (!p.is_object()) return nullptr;
    auto it = p.find(key);
    return it == p.end() ? nullptr : &*it;
}
}  // namespace

std::string string_param(const Params& p, const std::string& key) {
    const auto* v = find(p, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<double> number_param(const Params& p, const std::string& key) {
    const auto* v = find(p, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<int> int_param(const Params& p, const std::string& key) {
    auto n = number_param(p, key);
    if (!n) return std::nullopt;
    // Clamping comes before the cast, which is undefined for values outside int: 3e10 gives
    // INT_MAX, while -2.7 is cut to -2.
    double t = std::trunc(*n);
    if (t >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (t <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(t);
}

}  // namespace kw::tools
