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

// Checks text that arrives in pieces, where a character may be split between two of them.
// Same rules as decode_rune; a bad byte is reported by the piece that holds it.
class Utf8Validator {
public:
    // False once the text so far cannot be the start of valid UTF-8.
    bool feed(std::string_view piece);
    // True when the text fed so far ends on a character boundary.
    bool complete() const { return need_ == 0; }

private:
    int need_ = 0;  // continuation bytes still expected
    unsigned char lo_ = 0x80, hi_ = 0xBF;  // range allowed for the next continuation byte
};

}  // namespace kw
