#include "base/json_untrusted.h"

namespace kw::json {

int nesting_depth(std::string_view text, int stop_after) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > stop_after) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::optional<nlohmann::json> parse_untrusted(std::string_view text, UntrustedBounds bounds) {
    if (text.size() > bounds.max_bytes) return std::nullopt;
    if (nesting_depth(text, bounds.max_depth) > bounds.max_depth) return std::nullopt;
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace kw::json
