#pragma once
// The one JSON answer encoder. Output matches Go's encoding/json byte for byte: compact,
// one trailing line end, '<' '>' '&' and U+2028/U+2029 escaped, invalid UTF-8 replaced by
// U+FFFD, integral floats without ".0", floats in Go's shortest form.
//
// Records keep the order in which their keys were inserted (nlohmann::ordered_json), so
// a handler builds a record in declared order and leaves out omit-when-empty fields itself;
// map-shaped answers go through `sorted_object`, which sorts keys like Go's map encoding.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kw::json {

using Value = nlohmann::ordered_json;

// Compact text followed by "\n" (the form an HTTP answer carries).
std::string encode(const Value& v);
// Compact text without the trailing line end (for JSON embedded in other text).
std::string encode_compact(const Value& v);
// Appends `s` as a JSON string, escaped as `encode` escapes it (for answers written
// directly, without building a Value first).
void append_string(std::string& out, std::string_view s);

// An object whose keys come out sorted, like a Go map.
Value sorted_object(const std::map<std::string, Value>& m);

// A float that Go would encode from a float32 (shortest form at 32-bit precision).
// nlohmann stores doubles only, so the value is carried as the double nearest to the
// float's shortest text, which encodes back to that same text (0.1f gives 0.1).
Value float32(float f);

}  // namespace kw::json
