#include "base/json_out.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "base/gotext.h"
#include "base/utf8.h"

namespace kw::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_string(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    out += '"';
    size_t start = 0;
    auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        if (b < 0x80) {
            // '<', '>' and '&' are escaped so the text stays inert when pasted into HTML.
            if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
                ++i;
                continue;
            }
            flush(i);
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
            }
            start = ++i;
            continue;
        }
        size_t w = utf8_width(p + i, n - i);
        if (w == 0) {
            flush(i);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript source, so they are escaped too.
        if (w == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
            flush(i);
            out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
            start = i += 3;
            continue;
        }
        i += w;
    }
    flush(n);
    out += '"';
}

void write_double(std::string& out, double f) {
    // Go refuses to encode NaN and infinities at all; an answer is better off with null
    // in that place than failing as a whole.
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    // Like ES6 number-to-string: plain decimals between 1e-6 and 1e21, exponent form
    // outside, always with the fewest digits that read back to the same double.
    double a = std::fabs(f);
    if (a == 0 || (a >= 1e-6 && a < 1e21)) {
        out += format_float_f(f);
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    size_t len = static_cast<size_t>(res.ptr - buf);
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
        // Go trims the padded exponent: e-07 becomes e-7 (e+21 has no pad to trim).
        buf[len - 2] = buf[len - 1];
        --len;
    }
    out.append(buf, len);
}

void write_value(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
                if (!first) out += ',';
                first = false;
                write_string(out, key);
                out += ':';
                write_value(out, item);
            }
            out += '}';
            return;
        }
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.get_ref<const Value::array_t&>()) {
                if (!first) out += ',';
                first = false;
                write_value(out, item);
            }
            out += ']';
            return;
        }
        case Value::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Value::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case Value::value_t::number_float:
            write_double(out, v.get<double>());
            return;
        case Value::value_t::null:
        case Value::value_t::binary:     // nothing in our answers carries bytes
        case Value::value_t::discarded:  // only arises from a failed parse
        default:
            out += "null";
            return;
    }
}

}  // namespace

std::string encode(const Value& v) {
    std::string out = encode_compact(v);
    out += '\n';
    return out;
}

void append_string(std::string& out, std::string_view s) { write_string(out, s); }

std::string encode_compact(const Value& v) {
    std::string out;
    write_value(out, v);
    return out;
}

Value sorted_object(const std::map<std::string, Value>& m) {
    // std::map<std::string> already orders keys byte-wise, which is how Go sorts map keys.
    Value obj = Value::object();
    for (const auto& [key, value] : m) obj[key] = value;
    return obj;
}

Value float32(float f) {
    if (!std::isfinite(f)) return Value(static_cast<double>(f));
    // The shortest text of the float, read back as a double, is the double whose shortest
    // text is that same text: 0.1f is carried as 0.1 and prints as 0.1.
    // Scientific form: the plain form would spell out every digit of a large float
    // (209824825344) where Go writes the shortest ones (209824830000).
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    double d = 0;
    std::from_chars(buf, res.ptr, d);
    return Value(d);
}

}  // namespace kw::json
