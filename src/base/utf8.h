#pragma once
// UTF-8 decoding with Go's rules: overlong forms, surrogates and values past U+10FFFF are
// invalid, and an invalid sequence counts as one byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace kw {

// Decodes the sequence at the start of `s` (not empty). False when it is invalid.
bool decode_rune(std::string_view s, char32_t& r, size_t& width);
// Length of the valid multi-byte sequence at `s`, or 0 when the lead byte does not begin one
// (ASCII bytes also give 0: callers handle them before asking).
size_t utf8_width(const unsigned char* s, size_t n);
void append_utf8(std::string& out, char32_t r);

}  // namespace kw
