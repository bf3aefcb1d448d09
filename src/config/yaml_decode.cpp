#include "config/yaml_decode.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "base/gotext.h"

namespace kw::config {

namespace {

bool is_plain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

const std::regex& int_re() {
    static const std::regex re(R"([-+]?(0|[1-9][0-9_]*|0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+))");
    return re;
}
const std::regex& float_re() {
    static const std::regex re(R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
    return re;
}

std::optional<bool> parse_bool(const std::string& s) {
    static const char* yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
    static const char* no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
    for (auto* t : yes)
        if (s == t) return true;
    for (auto* f : no)
        if (s == f) return false;
    return std::nullopt;
}

// The tag yaml.v3 would resolve a node to, for error texts.
std::string resolved_tag(const YAML::Node& n) {
    if (n.IsMap()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    if (n.IsNull()) return "!!null";
    if (!is_plain(n)) return "!!str";
    const std::string& s = n.Scalar();
    if (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE") return "!!bool";
    if (std::regex_match(s, int_re())) return "!!int";
    if (std::regex_match(s, float_re())) return "!!float";
    return "!!str";
}

// A finite real from YAML's float syntax; nothing for text that overflows a double.
std::optional<double> parse_finite(const std::string& s) {
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0' || !std::isfinite(d)) return std::nullopt;
    if (errno == ERANGE && std::fabs(d) > 1) return std::nullopt;  // overflow; underflow rounds to zero
    return d;
}

std::optional<int64_t> parse_int(const YAML::Node& n) {
    if (!n.IsScalar() || !is_plain(n)) return std::nullopt;
    std::string s = n.Scalar();
    std::erase(s, '_');
    if (!std::regex_match(s, int_re())) {
        // An integral float ("1e3") decodes into an integer too.
        if (std::regex_match(s, float_re())) {
            auto d = parse_finite(s);
            // Only values inside int64's range convert; 2^63 itself is already outside.
            if (d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0 &&
                *d == std::trunc(*d))
                return static_cast<int64_t>(*d);
        }
        return std::nullopt;
    }
    bool neg = s[0] == '-';
    if (s[0] == '-' || s[0] == '+') s = s.substr(1);
    int base = 10;
    if (s.starts_with("0x")) base = 16, s = s.substr(2);
    else if (s.starts_with("0o")) base = 8, s = s.substr(2);
    else if (s.starts_with("0b")) base = 2, s = s.substr(2);
    try {
        size_t used = 0;
        long long v = std::stoll(s, &used, base);
        if (used != s.size()) return std::nullopt;
        return neg ? -v : v;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

void YamlDecoder::type_error(const YAML::Node& n, const char* into) {
    std::string shown = n.IsScalar() ? n.Scalar() : "";
    std::string text = fmt::format("line {}: cannot unmarshal {}", n.Mark().line + 1, resolved_tag(n));
    if (n.IsScalar()) text += " `" + shown + "`";
    text += std::string(" into ") + into;
    errors_.push_back(text);
}

bool YamlDecoder::expect_map(const YAML::Node& n, const char* into) {
    if (n.IsMap() || n.IsNull()) return true;
    type_error(n, into);
    return false;
}

bool YamlDecoder::expect_seq(const YAML::Node& n, const char* into) {
    if (n.IsSequence() || n.IsNull()) return true;
    type_error(n, into);
    return false;
}

void YamlDecoder::value(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return type_error(n, "string");
    out = n.Scalar();
}

void YamlDecoder::value(const YAML::Node& n, bool& out) {
    if (n.IsNull()) return;
    auto b = n.IsScalar() && is_plain(n) ? parse_bool(n.Scalar()) : std::nullopt;
    if (!b) return type_error(n, "bool");
    out = *b;
}

void YamlDecoder::value(const YAML::Node& n, int64_t& out) {
    if (n.IsNull()) return;
    auto v = parse_int(n);
    if (!v) return type_error(n, "int64");
    out = *v;
}

void YamlDecoder::value(const YAML::Node& n, int& out) {
    if (n.IsNull()) return;
    auto v = parse_int(n);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return type_error(n, "int");
    out = static_cast<int>(*v);
}

void YamlDecoder::value(const YAML::Node& n, double& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar() || !is_plain(n) || !(std::regex_match(n.Scalar(), float_re()) || parse_int(n)))
        return type_error(n, "float64");
    if (auto i = parse_int(n)) {
        out = static_cast<double>(*i);
        return;
    }
    std::string s = n.Scalar();
    std::erase(s, '_');
    if (s.find("inf") != std::string::npos || s.find("Inf") != std::string::npos || s.find("INF") != std::string::npos)
        out = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    else if (s.find("nan") != std::string::npos || s.find("NaN") != std::string::npos || s.find("NAN") != std::string::npos)
        out = NAN;
    else if (auto d = parse_finite(s))
        out = *d;
    else
        type_error(n, "float64");
}

void YamlDecoder::value(const YAML::Node& n, YAMLDur& out) {
    auto d = decode_duration(n);
    if (!d) return fail(d.error());
    out = *d;
}

void YamlDecoder::value(const YAML::Node& n, std::vector<std::string>& out) {
    if (n.IsNull()) {
        out.clear();
        return;
    }
    if (!expect_seq(n, "[]string")) return;
    std::vector<std::string> items;
    for (const auto& item : n) {
        std::string s;
        value(item, s);
        items.push_back(s);
    }
    out = std::move(items);
}

void YamlDecoder::value(const YAML::Node& n, std::optional<std::chrono::system_clock::time_point>& out) {
    if (n.IsNull()) {
        out.reset();
        return;
    }
    if (!n.IsScalar()) return type_error(n, "time.Time");
    auto t = parse_rfc3339(n.Scalar());
    if (!t) return type_error(n, "time.Time");
    out = *t;
}

void YamlDecoder::known(const YAML::Node& map, const char* key) {
    if (!map.IsMap()) return;
    for (auto& [node, keys] : known_) {
        if (node.is(map)) {
            keys.insert(key);
            return;
        }
    }
    known_.emplace_back(map, std::set<std::string>{key});
}

const std::set<std::string>* YamlDecoder::known_keys(const YAML::Node& map) const {
    for (const auto& [node, keys] : known_)
        if (node.is(map)) return &keys;
    return nullptr;
}

void YamlDecoder::collect_unknown(const YAML::Node& map, const std::string& prefix,
                                  std::vector<std::string>& out) const {
    const auto* keys = known_keys(map);
    if (!keys) return;  // a mapping nothing looked into (its section was not one)
    for (const auto& kv : map) {
        if (!kv.first.IsScalar()) continue;
        const std::string& key = kv.first.Scalar();
        if (!keys->count(key)) {
            out.push_back(prefix + key);
            continue;
        }
        const YAML::Node& value = kv.second;
        if (value.IsMap()) {
            collect_unknown(value, prefix + key + ".", out);
        } else if (value.IsSequence()) {
            size_t i = 0;
            for (const auto& item : value) {
                if (item.IsMap()) collect_unknown(item, prefix + key + "[" + std::to_string(i) + "].", out);
                ++i;
            }
        }
    }
}

std::vector<std::string> YamlDecoder::unknown_keys(const YAML::Node& root) const {
    std::vector<std::string> out;
    if (root.IsMap()) collect_unknown(root, "", out);
    return out;
}

Status YamlDecoder::result() const {
    if (has_fatal_) return fatal_;
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errors_) text += "\n  " + e;
    return Error(text);
}

Result<YAML::Node> parse_yaml_document(const std::string& text) {
    try {
        // Only the first document counts. LoadAll would read them all, and on some malformed
        // input (",x: \xC5") it never stops adding empty documents until memory runs out.
        YAML::Node doc = YAML::Load(text);
        // No document at all (empty or comments only) leaves a node that was never parsed.
        if (doc.Mark().is_null()) return Error("EOF");
        return doc;
    } catch (const YAML::Exception& e) {
        return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
}

}  // namespace kw::config
