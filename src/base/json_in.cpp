#include "base/json_in.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "base/gotext.h"
#include "base/utf8.h"

namespace kw::json {

namespace {

constexpr size_t kMaxDepth = 10000;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Go's quoteChar: the byte taken as the code point U+00XX, quoted with single quotes.
std::string quote_char(unsigned char c) {
    if (c == '\'') return R"('\'')";
    if (c == '"') return R"('"')";
    static const char kHex[] = "0123456789abcdef";
    std::string s = "'";
    switch (c) {
        case '\a': s += "\\a"; break;
        case '\b': s += "\\b"; break;
        case '\f': s += "\\f"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case '\v': s += "\\v"; break;
        case '\\': s += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                s += "\\x";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else if (c < 0x80) {
                s += static_cast<char>(c);
            } else if (c < 0xA1 || c == 0xAD) {
                // C1 controls, no-break space and soft hyphen are not printable to Go.
                s += "\\u00";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else {
                s += static_cast<char>(0xC0 | (c >> 6));
                s += static_cast<char>(0x80 | (c & 0x3F));
            }
    }
    return s + "'";
}

int hex4(std::string_view s) {
    int v = 0;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        v = v * 16 + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

enum class St {
    BeginValue,
    BeginValueOrEmpty,
    BeginStringOrEmpty,
    BeginString,
    EndValue,
    InString,
    InStringEsc,
    InStringEscU,
    Neg,
    Zero,
    One,
    Dot,
    Dot0,
    E,
    ESign,
    E0,
    Lit,  // inside true/false/null
};

enum class Ps { ObjectKey, ObjectValue, ArrayValue };

// The scanner's copy of the value. Characters go straight into the buffer, which grows by
// doubling: std::string's own push_back is a function call per character.
class Output {
public:
    explicit Output(size_t expected) : buf_(expected + 16, '\0') {}
    void operator+=(char c) {
        if (len_ == buf_.size()) grow(1);
        buf_[len_++] = c;
    }
    void operator+=(std::string_view s) { append(s.data(), s.size()); }
    void append(const char* p, size_t n) {
        if (len_ + n > buf_.size()) grow(n);
        std::memcpy(buf_.data() + len_, p, n);
        len_ += n;
    }
    std::string take() {
        buf_.resize(len_);
        return std::move(buf_);
    }

private:
    void grow(size_t n) { buf_.resize(std::max(buf_.size() * 2, len_ + n + 64)); }
    std::string buf_;
    size_t len_ = 0;
};

// Go's scanner, run over the first value of the input. It also copies the value out with
// the repairs Go's decoder makes inside strings, so that nlohmann accepts what Go accepts.
class Scanner {
public:
    explicit Scanner(std::string_view in)
        : in_(reinterpret_cast<const unsigned char*>(in.data())), n_(in.size()), out_(in.size()) {}

    Result<std::string> run() {
        for (i_ = 0; i_ < n_; ++i_) {
            unsigned char c = in_[i_];
            if (!step(c)) return Error(err_);
            if (done_) return out_.take();
        }
        // End of input: a top-level number ends here; anything else open is cut short.
        if (stack_.empty() && (st_ == St::Zero || st_ == St::One || st_ == St::Dot0 || st_ == St::E0))
            return out_.take();
        return Error(seen_value_ ? "unexpected EOF" : "EOF");
    }

private:
    bool fail(unsigned char c, const std::string& context) {
        err_ = "invalid character " + quote_char(c) + " " + context;
        return false;
    }

    bool push(unsigned char c, Ps p) {
        stack_.push_back(p);
        if (stack_.size() > kMaxDepth) return fail(c, "exceeded max depth");
        return true;
    }

    // A value just ended with byte c included; a top-level value completes the scan.
    void value_ended() {
        st_ = St::EndValue;
        if (stack_.empty()) done_ = true;
    }

    bool begin_value(unsigned char c) {
        if (is_space(c)) return true;
        seen_value_ = true;
        switch (c) {
            case '{':
                out_ += c;
                st_ = St::BeginStringOrEmpty;
                return push(c, Ps::ObjectKey);
            case '[':
                out_ += c;
                st_ = St::BeginValueOrEmpty;
                return push(c, Ps::ArrayValue);
            case '"':
                out_ += c;
                st_ = St::InString;
                return true;
            case '-':
                out_ += c;
                st_ = St::Neg;
                return true;
            case '0':
                out_ += c;
                st_ = St::Zero;
                return true;
            case 't':
                return begin_literal(c, "true");
            case 'f':
                return begin_literal(c, "false");
            case 'n':
                return begin_literal(c, "null");
        }
        if (c >= '1' && c <= '9') {
            out_ += c;
            st_ = St::One;
            return true;
        }
        return fail(c, "looking for beginning of value");
    }

    bool begin_literal(unsigned char c, const char* word) {
        out_ += c;
        literal_ = word;
        literal_pos_ = 1;
        st_ = St::Lit;
        return true;
    }

    // Go's stateEndValue: what may follow a complete value inside a container.
    bool end_value(unsigned char c) {
        if (stack_.empty()) {
            done_ = true;  // a number ended just before c, which is not part of it
            return true;
        }
        st_ = St::EndValue;
        if (is_space(c)) return true;
        switch (stack_.back()) {
            case Ps::ObjectKey:
                if (c == ':') {
                    out_ += c;
                    stack_.back() = Ps::ObjectValue;
                    st_ = St::BeginValue;
                    return true;
                }
                return fail(c, "after object key");
            case Ps::ObjectValue:
                if (c == ',') {
                    out_ += c;
                    stack_.back() = Ps::ObjectKey;
                    st_ = St::BeginString;
                    return true;
                }
                if (c == '}') return close(c);
                return fail(c, "after object key:value pair");
            case Ps::ArrayValue:
                if (c == ',') {
                    out_ += c;
                    st_ = St::BeginValue;
                    return true;
                }
                if (c == ']') return close(c);
                return fail(c, "after array element");
        }
        return false;
    }

    bool close(unsigned char c) {
        out_ += c;
        stack_.pop_back();
        value_ended();
        return true;
    }

    bool in_string(unsigned char c) {
        if (c == '"') {
            out_ += c;
            value_ended();
            return true;
        }
        if (c == '\\') {
            st_ = St::InStringEsc;
            return true;
        }
        if (c < 0x20) return fail(c, "in string literal");
        if (c < 0x80) {
            out_ += c;
            return true;
        }
        size_t w = utf8_width(in_ + i_, n_ - i_);
        if (w == 0) {
            out_ += "\xEF\xBF\xBD";
        } else {
            out_.append(reinterpret_cast<const char*>(in_ + i_), w);
            i_ += w - 1;
        }
        return true;
    }

    bool in_string_esc(unsigned char c) {
        switch (c) {
            case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
                out_ += '\\';
                out_ += c;
                st_ = St::InString;
                return true;
            case 'u':
                esc_.clear();
                st_ = St::InStringEscU;
                return true;
        }
        return fail(c, "in string escape code");
    }

    bool in_string_esc_u(unsigned char c) {
        if (!is_hex(c)) return fail(c, "in \\u hexadecimal character escape");
        esc_ += c;
        if (esc_.size() < 4) return true;
        st_ = St::InString;
        // Go turns a surrogate that is not half of a valid pair into U+FFFD; nlohmann would
        // reject the whole body instead.
        int r = hex4(esc_);
        bool keep = true;
        if (r >= 0xD800 && r < 0xDC00) {
            keep = false;
            if (i_ + 6 < n_ && in_[i_ + 1] == '\\' && in_[i_ + 2] == 'u') {
                std::string_view next(reinterpret_cast<const char*>(in_ + i_ + 3), 4);
                bool hex = true;
                for (char ch : next) hex = hex && is_hex(static_cast<unsigned char>(ch));
                if (hex) {
                    int lo = hex4(next);
                    keep = lo >= 0xDC00 && lo < 0xE000;
                }
            }
            low_expected_ = keep;
        } else if (r >= 0xDC00 && r < 0xE000) {
            keep = low_expected_;
            low_expected_ = false;
        }
        out_ += keep ? "\\u" + esc_ : "\\ufffd";
        return true;
    }

    bool step(unsigned char c) {
        switch (st_) {
            case St::BeginValue:
                return begin_value(c);
            case St::BeginValueOrEmpty:
                if (is_space(c)) return true;
                if (c == ']') return end_value(c);
                return begin_value(c);
            case St::BeginStringOrEmpty:
                if (is_space(c)) return true;
                if (c == '}') {
                    stack_.back() = Ps::ObjectValue;
                    return end_value(c);
                }
                [[fallthrough]];
            case St::BeginString:
                if (is_space(c)) return true;
                if (c == '"') {
                    out_ += c;
                    st_ = St::InString;
                    return true;
                }
                return fail(c, "looking for beginning of object key string");
            case St::EndValue:
                return end_value(c);
            case St::InString:
                return in_string(c);
            case St::InStringEsc:
                return in_string_esc(c);
            case St::InStringEscU:
                return in_string_esc_u(c);
            case St::Neg:
                if (c == '0') return out_ += c, st_ = St::Zero, true;
                if (c >= '1' && c <= '9') return out_ += c, st_ = St::One, true;
                return fail(c, "in numeric literal");
            case St::One:
                if (is_digit(c)) return out_ += c, true;
                [[fallthrough]];
            case St::Zero:
                if (c == '.') return out_ += c, st_ = St::Dot, true;
                if (c == 'e' || c == 'E') return out_ += c, st_ = St::E, true;
                return end_value(c);
            case St::Dot:
                if (is_digit(c)) return out_ += c, st_ = St::Dot0, true;
                return fail(c, "after decimal point in numeric literal");
            case St::Dot0:
                if (is_digit(c)) return out_ += c, true;
                if (c == 'e' || c == 'E') return out_ += c, st_ = St::E, true;
                return end_value(c);
            case St::E:
                if (c == '+' || c == '-') return out_ += c, st_ = St::ESign, true;
                [[fallthrough]];
            case St::ESign:
                if (is_digit(c)) return out_ += c, st_ = St::E0, true;
                return fail(c, "in exponent of numeric literal");
            case St::E0:
                if (is_digit(c)) return out_ += c, true;
                return end_value(c);
            case St::Lit: {
                char want = literal_[literal_pos_];
                if (c != static_cast<unsigned char>(want))
                    return fail(c, std::string("in literal ") + literal_ + " (expecting '" + want + "')");
                out_ += c;
                if (literal_[++literal_pos_] == '\0') value_ended();
                return true;
            }
        }
        return false;
    }

    const unsigned char* in_;
    size_t n_;
    size_t i_ = 0;
    St st_ = St::BeginValue;
    std::vector<Ps> stack_;
    Output out_;
    std::string err_;
    std::string esc_;
    const char* literal_ = "";
    size_t literal_pos_ = 0;
    bool low_expected_ = false;
    bool seen_value_ = false;
    bool done_ = false;
};

}  // namespace

const char* kind_of(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::boolean:
            return "bool";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        default:
            return "number";
    }
}

const nlohmann::json* present_field(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string string_field(const nlohmann::json& obj, std::string_view key) {
    const nlohmann::json* v = present_field(obj, key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

int count_field(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0;
    constexpr auto kMax = std::numeric_limits<int>::max();
    if (it->is_number_unsigned()) return static_cast<int>(std::min<uint64_t>(it->get<uint64_t>(), kMax));
    if (it->is_number_integer()) return static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), 0, kMax));
    double d = it->get<double>();
    if (!(d > 0)) return 0;  // negative, zero or NaN
    return d >= kMax ? kMax : static_cast<int>(d);
}

namespace {

std::string number_text(const nlohmann::json& v) {
    if (v.is_number_float()) return format_float_g(v.get<double>());
    return v.dump();
}

bool fold_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x |= 0x20;
        if (y >= 'A' && y <= 'Z') y |= 0x20;
        if (x != y) return false;
    }
    return true;
}

}  // namespace

Result<nlohmann::json> parse_json_body(std::string_view body) {
    auto text = Scanner(body).run();
    if (!text) return text.error();
    try {
        return nlohmann::json::parse(text.value());
    } catch (const nlohmann::json::exception& e) {
        // Only numbers beyond a double's range get here.
        return Error(e.what());
    }
}

namespace {

constexpr size_t kNoEnd = std::string_view::npos;

size_t skip_space(std::string_view s, size_t i) {
    while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

// Past the closing quote of the string starting at `i`.
size_t skip_string(std::string_view s, size_t i) {
    for (size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] == '"') return j + 1;
        if (s[j] == '\\') ++j;  // an escape and the character it escapes
    }
    return kNoEnd;
}

// Past the end of the value starting at `i` in text the scanner has accepted.
size_t skip_value(std::string_view s, size_t i) {
    if (i >= s.size()) return kNoEnd;
    if (s[i] == '"') return skip_string(s, i);
    if (s[i] != '{' && s[i] != '[') {
        size_t j = i;
        while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !is_space(static_cast<unsigned char>(s[j])))
            ++j;
        return j;
    }
    int depth = 0;
    for (size_t j = i; j < s.size(); ++j) {
        switch (s[j]) {
            case '"':
                j = skip_string(s, j);
                if (j == kNoEnd) return kNoEnd;
                --j;  // the loop steps past the closing quote
                break;
            case '{':
            case '[':
                ++depth;
                break;
            case '}':
            case ']':
                if (--depth == 0) return j + 1;
                break;
            default:
                break;
        }
    }
    return kNoEnd;
}

// The members of the object starting at `i`, with each value's text; false if the text is
// not laid out as expected.
bool each_member(std::string_view s, size_t i,
                 const std::function<void(std::string_view key, std::string_view value)>& visit) {
    i = skip_space(s, i + 1);
    if (i < s.size() && s[i] == '}') return true;
    for (;;) {
        size_t key_end = skip_string(s, i);
        if (key_end == kNoEnd) return false;
        std::string_view key = s.substr(i, key_end - i);
        i = skip_space(s, key_end);
        if (i >= s.size() || s[i] != ':') return false;
        i = skip_space(s, i + 1);
        size_t value_end = skip_value(s, i);
        if (value_end == kNoEnd) return false;
        visit(key, s.substr(i, value_end - i));
        i = skip_space(s, value_end);
        if (i < s.size() && s[i] == ',') {
            i = skip_space(s, i + 1);
            continue;
        }
        return i < s.size() && s[i] == '}';
    }
}

// The value built without the parser for the shapes model answers carry most (a string
// without escapes, a whole number, true, false, null), exactly as the parser builds them;
// nothing for any other text. `value` is text the scanner has accepted.
std::optional<nlohmann::json> simple_value(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"') {
        std::string_view inner = value.substr(1, value.size() - 2);
        if (inner.find('\\') != kNoEnd) return std::nullopt;
        return nlohmann::json(std::string(inner));
    }
    if (value == "true") return nlohmann::json(true);
    if (value == "false") return nlohmann::json(false);
    if (value == "null") return nlohmann::json(nullptr);
    if (value.find_first_not_of("-0123456789") != kNoEnd) return std::nullopt;
    // The parser keeps non-negative whole numbers unsigned and negative ones signed.
    const char* end = value.data() + value.size();
    if (value.front() == '-') {
        int64_t n = 0;
        auto r = std::from_chars(value.data(), end, n);
        if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
        return nlohmann::json(n);
    }
    uint64_t n = 0;
    auto r = std::from_chars(value.data(), end, n);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return nlohmann::json(n);
}

}  // namespace

Result<nlohmann::json> parse_json_fields(std::string_view body, std::initializer_list<std::string_view> keys) {
    auto text = Scanner(body).run();
    if (!text) return text.error();
    const std::string& s = *text;
    const size_t start = skip_space(s, 0);
    try {
        if (start >= s.size() || s[start] != '{') return nlohmann::json::parse(s);
        nlohmann::json out = nlohmann::json::object();
        bool laid_out = each_member(s, start, [&](std::string_view quoted_key, std::string_view value) {
            // Keys without escapes are the common case; others are decoded by the parser.
            std::string_view key = quoted_key.substr(1, quoted_key.size() - 2);
            std::string decoded;
            if (key.find('\\') != kNoEnd) key = decoded = nlohmann::json::parse(quoted_key).get<std::string>();
            for (std::string_view wanted : keys) {
                if (key != wanted) continue;
                auto simple = simple_value(value);
                out[std::string(key)] = simple ? std::move(*simple) : nlohmann::json::parse(value);
            }
        });
        if (!laid_out) return Error("json: cannot read the object's members");
        return out;
    } catch (const nlohmann::json::exception& e) {
        // Only numbers beyond a double's range get here.
        return Error(e.what());
    }
}

ObjectDecoder::ObjectDecoder(const nlohmann::json& v, std::string go_type) : v_(v), go_type_(std::move(go_type)) {
    size_t dot = go_type_.rfind('.');
    struct_name_ = dot == std::string::npos ? go_type_ : go_type_.substr(dot + 1);
    if (!v_.is_null() && !v_.is_object())
        status_ = Error(std::string("json: cannot unmarshal ") + kind_of(v_) + " into Go value of type " + go_type_);
}

const nlohmann::json* ObjectDecoder::find(std::string_view key) const {
    if (!status_.ok() || !v_.is_object()) return nullptr;
    auto it = v_.find(key);
    if (it != v_.end()) return it->is_null() ? nullptr : &*it;
    for (auto i = v_.begin(); i != v_.end(); ++i)
        if (fold_equal(i.key(), key)) return i->is_null() ? nullptr : &*i;
    return nullptr;
}

void ObjectDecoder::mismatch(const nlohmann::json& v, std::string_view key, const char* type, bool show_number) {
    std::string value = kind_of(v);
    if (show_number) value += " " + number_text(v);
    status_ = Error("json: cannot unmarshal " + value + " into Go struct field " + struct_name_ + "." +
                    std::string(key) + " of type " + type);
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, std::string* out) {
    if (const auto* v = find(key)) {
        if (v->is_string())
            *out = v->get<std::string>();
        else
            mismatch(*v, key, "string");
    }
    return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, int64_t* out) {
    if (const auto* v = find(key)) {
        if (v->is_number_integer() && !(v->is_number_unsigned() &&
                                         v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
            *out = v->get<int64_t>();
        else
            mismatch(*v, key, "int64", v->is_number());
    }
    return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, int* out) {
    int64_t wide = *out;
    const auto* v = find(key);
    if (!v) return *this;
    field(key, &wide);
    if (!status_.ok()) {
        // Report the field's own type, not the wider one it was read through.
        if (v->is_number()) mismatch(*v, key, "int", true);
        else mismatch(*v, key, "int");
        return *this;
    }
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        mismatch(*v, key, "int", true);
    else
        *out = static_cast<int>(wide);
    return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, double* out) {
    if (const auto* v = find(key)) {
        if (v->is_number())
            *out = v->get<double>();
        else
            mismatch(*v, key, "float64");
    }
    return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, bool* out) {
    if (const auto* v = find(key)) {
        if (v->is_boolean())
            *out = v->get<bool>();
        else
            mismatch(*v, key, "bool");
    }
    return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, std::vector<std::string>* out) {
    if (!status_.ok() || !v_.is_object()) return *this;
    const auto* v = find(key);
    if (!v) {
        // An explicit null empties a list, as Go sets the slice to nil.
        auto it = v_.find(key);
        if (it != v_.end()) out->clear();
        return *this;
    }
    if (!v->is_array()) {
        mismatch(*v, key, "[]string");
        return *this;
    }
    std::vector<std::string> items;
    for (const auto& item : *v) {
        if (item.is_null()) {
            items.emplace_back();
        } else if (item.is_string()) {
            items.push_back(item.get<std::string>());
        } else {
            mismatch(item, key, "string");
            return *this;
        }
    }
    *out = std::move(items);
    return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view key, nlohmann::json* out) {
    if (const auto* v = find(key)) *out = *v;
    return *this;
}

ObjectDecoder& ObjectDecoder::object_field(std::string_view key, nlohmann::json* out) {
    if (const auto* v = find(key)) {
        if (v->is_object())
            *out = *v;
        else
            mismatch(*v, key, "map[string]interface {}");
    }
    return *this;
}

}  // namespace kw::json
