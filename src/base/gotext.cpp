#include "base/gotext.h"
#include "base/utf8.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace kw {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char b) {
    out += "\\x";
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 0xF];
}

// The time package quotes with its own small routine rather than strconv.Quote: every byte
// outside printable ASCII comes out as \xNN. Duration and time errors must read the same.
std::string time_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        if (c >= 0x80 || c < ' ') {
            append_hex_byte(out, c);
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// ---- durations -------------------------------------------------------------------------

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Consumes leading [0-9]*; false on overflow past 1<<63 (Go's leadingInt).
bool leading_int(std::string_view& s, uint64_t& x) {
    x = 0;
    size_t i = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') break;
        if (x > kTwo63 / 10) return false;
        x = x * 10 + static_cast<uint64_t>(c - '0');
        if (x > kTwo63) return false;
    }
    s.remove_prefix(i);
    return true;
}

// Consumes leading [0-9]* of a fraction. Digits beyond 63 bits of precision are dropped,
// not an error, exactly as Go does.
void leading_fraction(std::string_view& s, uint64_t& x, double& scale) {
    x = 0;
    scale = 1;
    bool overflow = false;
    size_t i = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') break;
        if (overflow) continue;
        if (x > (kTwo63 - 1) / 10) {
            overflow = true;
            continue;
        }
        uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
        if (y > kTwo63) {
            overflow = true;
            continue;
        }
        x = y;
        scale *= 10;
    }
    s.remove_prefix(i);
}

bool unit_nanos(std::string_view u, uint64_t& out) {
    struct Unit {
        std::string_view name;
        uint64_t ns;
    };
    static constexpr Unit kUnits[] = {
        {"ns", 1},
        {"us", 1000},
        {"\xC2\xB5s", 1000},  // U+00B5 micro sign
        {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
        {"ms", 1000000},
        {"s", 1000000000},
        {"m", 60ull * 1000000000},
        {"h", 3600ull * 1000000000},
    };
    for (const auto& unit : kUnits) {
        if (unit.name == u) {
            out = unit.ns;
            return true;
        }
    }
    return false;
}

// Writes the fraction v/10^prec into the tail of buf (ending at w), dropping trailing zeros
// and the point itself when the fraction is zero. Returns the new start and v/10^prec.
size_t fmt_frac(char* buf, size_t w, uint64_t& v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

size_t fmt_int(char* buf, size_t w, uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

// ---- quoting ---------------------------------------------------------------------------

// Go's strconv.IsPrint is letters, marks, numbers, punctuation, symbols and the ASCII
// space. Carrying the full Unicode tables for the sake of quoting is not worth it, so this
// approximates it from the other side: it rejects the control, format, separator,
// private-use and noncharacter ranges, plus the large unassigned planes. The one way it
// differs from Go is that unassigned code points scattered among assigned blocks come out
// as themselves where Go would write \u or \U escapes; every character Go prints is printed.
bool is_print(char32_t r) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range kNotPrint[] = {
        {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
        {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
        {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
        {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
        {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
    };
    for (const auto& range : kNotPrint) {
        if (r < range.lo) return true;
        if (r <= range.hi) return false;
    }
    return true;
}

// ---- times -----------------------------------------------------------------------------

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

bool is_digit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits, exactly two when `fixed`.
bool getnum(std::string_view& s, bool fixed, int& out) {
    if (!is_digit(s, 0)) return false;
    if (!is_digit(s, 1)) {
        if (fixed) return false;
        out = s[0] - '0';
        s.remove_prefix(1);
        return true;
    }
    out = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return true;
}

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in(int month, int64_t year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap(year)) return 29;
    return kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

Error parse_error(std::string_view value, std::string_view value_elem, std::string_view layout_elem) {
    return Error("parsing time " + time_quote(value) + " as " + time_quote(kRFC3339Layout) +
                 ": cannot parse " + time_quote(value_elem) + " as " + time_quote(layout_elem));
}

Error range_error(std::string_view value, std::string_view what) {
    return Error("parsing time " + time_quote(value) + ": " + std::string(what) + " out of range");
}

}  // namespace

Result<Nanos> parse_duration(std::string_view text) {
    const std::string_view orig = text;
    std::string_view s = text;
    auto invalid = [&] { return Error("time: invalid duration " + time_quote(orig)); };

    uint64_t d = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return Nanos(0);
    if (s.empty()) return invalid();

    while (!s.empty()) {
        uint64_t v = 0, f = 0;
        double scale = 1;

        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
        size_t before = s.size();
        if (!leading_int(s, v)) return invalid();
        bool pre = before != s.size();

        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t at = s.size();
            leading_fraction(s, f, scale);
            post = at != s.size();
        }
        if (!pre && !post) return invalid();

        size_t i = 0;
        for (; i < s.size(); ++i) {
            char c = s[i];
            if (c == '.' || (c >= '0' && c <= '9')) break;
        }
        if (i == 0) return Error("time: missing unit in duration " + time_quote(orig));
        std::string_view u = s.substr(0, i);
        s.remove_prefix(i);
        uint64_t unit = 0;
        if (!unit_nanos(u, unit)) {
            return Error("time: unknown unit " + time_quote(u) + " in duration " + time_quote(orig));
        }
        if (v > kTwo63 / unit) return invalid();
        v *= unit;
        if (f > 0) {
            // A double keeps fractions of an hour nanosecond-exact; Go relies on the same.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kTwo63) return invalid();
        }
        d += v;
        if (d > kTwo63) return invalid();
    }
    if (neg) return Nanos(static_cast<int64_t>(0 - d));  // 1<<63 wraps to the minimum, as in Go
    if (d > kTwo63 - 1) return invalid();
    return Nanos(static_cast<int64_t>(d));
}

std::string format_duration(Nanos d) {
    // The longest form is "-2562047h47m16.854775808s".
    char buf[32];
    size_t w = sizeof buf;
    const int64_t n = d.count();
    uint64_t u = static_cast<uint64_t>(n);
    const bool neg = n < 0;
    if (neg) u = 0 - u;

    if (u < 1000000000ull) {
        // Under a second the unit shrinks instead, so 1.2ms rather than 0.0012s.
        int prec = 0;
        buf[--w] = 's';
        --w;
        if (u == 0) {
            buf[w] = '0';
            return std::string(buf + w, sizeof buf - w);
        } else if (u < 1000ull) {
            prec = 0;
            buf[w] = 'n';
        } else if (u < 1000000ull) {
            prec = 3;
            --w;
            std::memcpy(buf + w, "\xC2\xB5", 2);  // µ, U+00B5, as Go writes it
        } else {
            prec = 6;
            buf[w] = 'm';
        }
        w = fmt_frac(buf, w, u, prec);
        w = fmt_int(buf, w, u);
    } else {
        buf[--w] = 's';
        w = fmt_frac(buf, w, u, 9);
        w = fmt_int(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = fmt_int(buf, w, u % 60);
            u /= 60;
            // Hours are the largest unit: days vary in length.
            if (u > 0) {
                buf[--w] = 'h';
                w = fmt_int(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - w);
}

Nanos round_duration(Nanos d, Nanos m) {
    const int64_t dv = d.count();
    const int64_t mv = m.count();
    if (mv <= 0) return d;
    auto less_than_half = [](int64_t x, int64_t y) {
        return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
    };
    int64_t r = dv % mv;
    if (dv < 0) {
        r = -r;
        if (less_than_half(r, mv)) return Nanos(dv + r);
        // Saturate rather than wrap when rounding away from zero overflows.
        if (dv >= std::numeric_limits<int64_t>::min() + (mv - r)) return Nanos(dv - (mv - r));
        return Nanos(std::numeric_limits<int64_t>::min());
    }
    if (less_than_half(r, mv)) return Nanos(dv - r);
    if (dv <= std::numeric_limits<int64_t>::max() - (mv - r)) return Nanos(dv + (mv - r));
    return Nanos(std::numeric_limits<int64_t>::max());
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        char32_t r = 0;
        size_t width = 1;
        if (!decode_rune(s, r, width)) {
            append_hex_byte(out, static_cast<unsigned char>(s[0]));
            s.remove_prefix(1);
            continue;
        }
        s.remove_prefix(width);
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
            continue;
        }
        if (is_print(r)) {
            append_utf8(out, r);
            continue;
        }
        switch (r) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (r < ' ' || r == 0x7F) {
                    append_hex_byte(out, static_cast<unsigned char>(r));
                } else if (r < 0x10000) {
                    out += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
                } else {
                    out += "\\U";
                    for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
                }
        }
    }
    out += '"';
    return out;
}

std::string format_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    out += ']';
    return out;
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
    const int64_t ns = std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count();
    constexpr int64_t kNsPerSec = 1000000000;
    constexpr int64_t kSecPerDay = 86400;
    int64_t secs = ns / kNsPerSec;
    int64_t frac = ns % kNsPerSec;
    if (frac < 0) {
        frac += kNsPerSec;
        --secs;
    }
    int64_t days = secs / kSecPerDay;
    int64_t sod = secs % kSecPerDay;
    if (sod < 0) {
        sod += kSecPerDay;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);

    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                          static_cast<long long>(year), month, day, static_cast<int>(sod / 3600),
                          static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
    std::string out(buf, static_cast<size_t>(n));
    if (frac != 0) {
        char digits[10];
        std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
        std::string_view f(digits, 9);
        while (f.back() == '0') f.remove_suffix(1);
        out += '.';
        out += f;
    }
    out += 'Z';
    return out;
}

// Follows Go's general time.Parse for the RFC 3339 layout, so the same inputs are accepted
// (including a one-digit hour and a comma before the fraction) and rejected with the same
// messages.
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    std::string_view value = text;
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t nsec = 0;
    int64_t zone_offset = 0;

    auto literal = [&](char c) { return !value.empty() && value[0] == c; };

    // 2006
    if (value.size() < 4 || !is_digit(value, 0) || !is_digit(value, 1) || !is_digit(value, 2) ||
        !is_digit(value, 3)) {
        return parse_error(text, value, "2006");
    }
    for (int i = 0; i < 4; ++i) year = year * 10 + (value[i] - '0');
    value.remove_prefix(4);

    struct Field {
        char sep;
        std::string_view layout;
        bool fixed;
        int lo, hi;
        std::string_view range_name;
        int* out;
    };
    const Field fields[] = {
        {'-', "01", true, 1, 12, "month", &month},
        // Any two digits pass as a day here; the day is checked against its month at the end.
        {'-', "02", true, 0, 99, "day", &day},
        {'T', "15", false, 0, 23, "hour", &hour},
        {':', "04", true, 0, 59, "minute", &minute},
        {':', "05", true, 0, 59, "second", &second},
    };
    for (const auto& field : fields) {
        if (!literal(field.sep)) return parse_error(text, value, std::string(1, field.sep));
        value.remove_prefix(1);
        std::string_view hold = value;
        if (!getnum(value, field.fixed, *field.out)) return parse_error(text, hold, field.layout);
        if (*field.out < field.lo || *field.out > field.hi) return range_error(text, field.range_name);
    }

    // A fraction may follow the seconds even though the layout does not spell it out.
    if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && is_digit(value, 1)) {
        size_t n = 2;
        while (is_digit(value, n)) ++n;
        // Digits past the ninth are ignored, not rounded.
        size_t used = n > 10 ? 10 : n;
        for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (value[i] - '0');
        for (size_t i = used; i < 10; ++i) nsec *= 10;
        value.remove_prefix(n);
    }

    // Z07:00
    if (literal('Z')) {
        value.remove_prefix(1);
    } else {
        std::string_view hold = value;
        if (value.size() < 6 || value[3] != ':') return parse_error(text, hold, "Z07:00");
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        int hr = 0, mi = 0;
        bool digits_ok = getnum(hh, true, hr) && getnum(mm, true, mi);
        // Offsets of 24 hours or 60 minutes do occur in the wild and are let through. Go
        // reports a range problem ahead of a malformed part, and the minute ahead of the hour.
        if (mi > 60) return range_error(text, "time zone offset minute");
        if (hr > 24) return range_error(text, "time zone offset hour");
        if (!digits_ok) return parse_error(text, hold, "Z07:00");
        zone_offset = (int64_t{hr} * 60 + mi) * 60;
        if (value[0] == '-') {
            zone_offset = -zone_offset;
        } else if (value[0] != '+') {
            return parse_error(text, hold, "Z07:00");
        }
        value.remove_prefix(6);
    }
    if (!value.empty()) {
        return Error("parsing time " + time_quote(text) + ": extra text: " + time_quote(value));
    }
    if (day < 1 || day > days_in(month, year)) return range_error(text, "day");

    int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   hour * 3600 + minute * 60 + second - zone_offset;
    // system_clock counts nanoseconds in 64 bits, which spans the years 1677 to 2262.
    constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
    if (secs > kMaxSecs || secs < -kMaxSecs) {
        return Error("parsing time " + time_quote(text) + ": time out of range");
    }
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Nanos(secs * 1000000000 + nsec)));
}

std::string format_float_g(double v) {
    // Go's 'g' with the shortest precision switches to the exponent form when the decimal
    // exponent is below -4 or at least 6 (strconv uses 6 as the cut-off in that case), so
    // 1e6 prints as "1e+06" and 123456 as "123456".
    if (v != v) return "NaN";
    if (v == std::numeric_limits<double>::infinity()) return "+Inf";
    if (v == -std::numeric_limits<double>::infinity()) return "-Inf";

    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
    if (exp < -4 || exp >= 6) return sci;  // to_chars already writes e+06 / e-07
    return format_float_f(v);
}

std::string format_float_f(double v) {
    if (v != v) return "NaN";
    if (v == std::numeric_limits<double>::infinity()) return "+Inf";
    if (v == -std::numeric_limits<double>::infinity()) return "-Inf";

    // to_chars in fixed form writes the exact digits of large integers (…683968) where Go
    // writes the shortest digits and pads with zeros (…680000), so start from the shortest
    // scientific form and lay the digits out ourselves.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    const int nd = static_cast<int>(digits.size());
    const int dp = exp + 1;  // digits before the decimal point
    if (dp <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-dp), '0');
        out += digits;
    } else if (dp >= nd) {
        out += digits;
        out.append(static_cast<size_t>(dp - nd), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(dp));
        out += '.';
        out.append(digits, static_cast<size_t>(dp));
    }
    return out;
}

}  // namespace kw
