#pragma once
// Reading JSON request bodies the way Go's encoding/json reads them (a json.Decoder on the
// body, then decoding into a record), because clients see the decoder's messages in 400
// answers and the API keeps them compatible.
//
// parse_json_body follows Go's decoder:
//   - only the first JSON value counts; whatever follows it is ignored;
//   - an empty or all-whitespace body is "EOF", a value cut short is "unexpected EOF";
//   - syntax errors carry the scanner's wording: "invalid character 'x' looking for
//     beginning of value", "... after object key", "... after object key:value pair",
//     "... after array element", "... looking for beginning of object key string",
//     "... in string literal", "... in string escape code", "... in numeric literal",
//     "... in literal true (expecting 'r')", and so on; nesting past 10000 levels is
//     "invalid character '[' exceeded max depth";
//   - invalid UTF-8 and unpaired surrogate escapes inside strings become U+FFFD.
// Known differences: a number too large for a double is rejected here (Go only complains
// if a record field receives it), and duplicate keys differing only in case are resolved
// by key order rather than document order.
//
// ObjectDecoder then reads fields of the record: keys match field names exactly or
// case-insensitively, unknown keys are ignored, null leaves the field as it was, and a
// value of the wrong kind gives Go's message, e.g.
//   json: cannot unmarshal number into Go struct field memoRequest.text of type string
// (the first such mismatch is reported, as Go does).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kw::json {

Result<nlohmann::json> parse_json_body(std::string_view body);

// The same reading, keeping only the named keys of a top-level object (the last of equal
// keys, as parse_json_body keeps it); any other value is read whole. The other values are
// checked but never built, so an answer carrying a long array nobody needs (a model server's
// `context` of token numbers) costs little more than its bytes.
Result<nlohmann::json> parse_json_fields(std::string_view body, std::initializer_list<std::string_view> keys);

// Go's name for the kind of a JSON value in decoding errors: "string", "bool", "array",
// "object" or "number".
const char* kind_of(const nlohmann::json& v);

// A counter from a peer (token counts and the like): integers as they are, reals
// truncated, everything clamped to [0, INT_MAX]; 0 when absent, null or not a number.
// Peers send 1.5 or 1e20 as easily as 12, and none of it may overflow a conversion.
int count_field(const nlohmann::json& obj, std::string_view key);

// The value under `key` of an object; null when `obj` is no object or the key is absent or null.
const nlohmann::json* present_field(const nlohmann::json& obj, std::string_view key);
// The string under `key`; "" when absent or not a string.
std::string string_field(const nlohmann::json& obj, std::string_view key);

class ObjectDecoder {
public:
    // `go_type` names the record as Go's messages do, package-qualified: "api.memoRequest".
    ObjectDecoder(const nlohmann::json& v, std::string go_type);

    ObjectDecoder& field(std::string_view key, std::string* out);
    ObjectDecoder& field(std::string_view key, int64_t* out);
    ObjectDecoder& field(std::string_view key, int* out);
    ObjectDecoder& field(std::string_view key, double* out);
    ObjectDecoder& field(std::string_view key, bool* out);
    ObjectDecoder& field(std::string_view key, std::vector<std::string>* out);
    // Any value, kept as it came (Go's json.RawMessage or interface{} fields).
    ObjectDecoder& field(std::string_view key, nlohmann::json* out);
    // An object (Go's map[string]interface{} fields); any other kind but null is a mismatch.
    ObjectDecoder& object_field(std::string_view key, nlohmann::json* out);

    // The first mismatch, if any.
    const Status& status() const { return status_; }

private:
    // The value for `key`, or null when absent.
    const nlohmann::json* find(std::string_view key) const;
    void mismatch(const nlohmann::json& v, std::string_view key, const char* type, bool show_number = false);

    const nlohmann::json& v_;
    std::string go_type_;
    std::string struct_name_;
    Status status_;
};

}  // namespace kw::json
