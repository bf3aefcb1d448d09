#pragma once
// Reading JSON that a model (or any other outside party) wrote into free text: the text is
// measured before a document is built. nlohmann's parser itself keeps its own stack, but
// copying and printing a document recurse once per level, so a few hundred kilobytes of
// brackets would otherwise end the process on the first copy of what was parsed.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kw::json {

struct UntrustedBounds {
    size_t max_bytes;
    int max_depth;  // nesting of arrays and objects; a scalar is depth 0
};

// Model answers: plans, tool calls and their arguments, extracted values. Real ones are a
// handful of levels deep; file contents inside them may be large.
inline constexpr UntrustedBounds kModelOutputBounds{8u << 20, 64};

// The deepest nesting of arrays and objects outside strings, counted no further than
// `stop_after` + 1 (so a refusal costs no more than reading that far).
int nesting_depth(std::string_view text, int stop_after);

// The whole text as one JSON value, or nothing when it is not JSON or lies outside the
// bounds. Never throws.
std::optional<nlohmann::json> parse_untrusted(std::string_view text, UntrustedBounds bounds = kModelOutputBounds);

}  // namespace kw::json
