#include "base/utf8.h"

namespace kw {

bool decode_rune(std::string_view s, char32_t& r, size_t& width) {
    auto b0 = static_cast<unsigned char>(s[0]);
    auto cont = [&](size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (b0 < 0x80) {
        r = b0;
        width = 1;
        return true;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) return false;
        r = (char32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F);
        width = 2;
        return true;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return false;
        if (b0 == 0xE0 && at(1) < 0xA0) return false;   // overlong
        if (b0 == 0xED && at(1) >= 0xA0) return false;  // surrogate
        r = (char32_t(b0 & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
        width = 3;
        return true;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return false;
        if (b0 == 0xF0 && at(1) < 0x90) return false;  // overlong
        if (b0 == 0xF4 && at(1) >= 0x90) return false;  // past U+10FFFF
        r = (char32_t(b0 & 0x07) << 18) | (char32_t(at(1) & 0x3F) << 12) |
            (char32_t(at(2) & 0x3F) << 6) | (at(3) & 0x3F);
        width = 4;
        return true;
    }
    return false;
}

size_t utf8_width(const unsigned char* s, size_t n) {
    if (n == 0 || s[0] < 0x80) return 0;
    char32_t r;
    size_t width = 0;
    return decode_rune(std::string_view(reinterpret_cast<const char*>(s), n), r, width) ? width : 0;
}

void append_utf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool Utf8Validator::feed(std::string_view piece) {
    for (char ch : piece) {
        auto c = static_cast<unsigned char>(ch);
        if (need_ > 0) {
            if (c < lo_ || c > hi_) return false;
            --need_;
            lo_ = 0x80;
            hi_ = 0xBF;
            continue;
        }
        if (c < 0x80) continue;
        // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            need_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need_ = 2;
            if (c == 0xE0) lo_ = 0xA0;
            if (c == 0xED) hi_ = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need_ = 3;
            if (c == 0xF0) lo_ = 0x90;
            if (c == 0xF4) hi_ = 0x8F;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace kw
