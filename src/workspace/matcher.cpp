#include "workspace/matcher.h"

#include <cstring>
#include <vector>

#include <re2/filtered_re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace kw::workspace::detail {

namespace {

constexpr int kMinAtomLen = 3;

bool is_lower_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Go's wording for the compiler's complaint: error parsing regexp: missing closing ]: `[a`
std::string go_regexp_error(const RE2& re) {
    const char* what = nullptr;
    switch (re.error_code()) {
        case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
        case RE2::ErrorBadCharClass: what = "invalid character class"; break;
        case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
        case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
        case RE2::ErrorMissingParen: what = "missing closing )"; break;
        case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
        case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
        case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
        case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
        case RE2::ErrorRepeatOp: what = "invalid nested repetition operator"; break;
        case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
        case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
        case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
        case RE2::ErrorPatternTooLarge: what = "expression too large"; break;
        default: return "error parsing regexp: " + re.error();
    }
    return std::string("error parsing regexp: ") + what + ": `" + re.error_arg() + "`";
}

bool is_plain_literal(std::string_view p) {
    for (char c : p) {
        if (std::strchr("\\.+*?()|[]{}^$\n", c) != nullptr && c != 0) return false;
    }
    return true;
}

// Lines differ from the whole text only for \A, \z and a switched-off multi-line flag.
bool needs_per_line(std::string_view p) {
    if (p.find("\\A") != std::string_view::npos || p.find("\\z") != std::string_view::npos) return true;
    for (size_t at = p.find("(?"); at != std::string_view::npos; at = p.find("(?", at + 2)) {
        for (size_t i = at + 2; i < p.size() && p[i] != ')' && p[i] != ':'; ++i) {
            if (p[i] == 'm') return true;
        }
    }
    return false;
}

// The longest literal that every match must contain, as RE2's prefilter sees it
// (lower-cased), or empty. A literal usable with an ASCII-folding finder only: nothing
// beyond ASCII, and when case is ignored no k or s, whose case partners (the Kelvin sign,
// the long s) lie outside ASCII.
std::string required_literal(const std::string& expr, bool folds) {
    re2::FilteredRE2 f(kMinAtomLen);
    RE2::Options opts;
    opts.set_log_errors(false);
    int id = 0;
    if (f.Add(expr, opts, &id) != RE2::NoError) return "";
    std::vector<std::string> atoms;
    f.Compile(&atoms);
    std::string best;
    for (size_t a = 0; a < atoms.size(); ++a) {
        const std::string& atom = atoms[a];
        if (atom.size() <= best.size()) continue;
        bool usable = true;
        for (unsigned char c : atom) {
            if (c >= 0x80 || (folds && (c == 'k' || c == 's'))) usable = false;
        }
        if (!usable) continue;
        std::vector<int> others, potential;
        for (size_t b = 0; b < atoms.size(); ++b) {
            if (b != a) others.push_back(static_cast<int>(b));
        }
        f.AllPotentials(others, &potential);
        if (potential.empty()) best = atom;  // nothing can match without it
    }
    return best;
}

size_t line_start(std::string_view text, size_t from, size_t at) {
    const void* nl = at > from ? ::memrchr(text.data() + from, '\n', at - from) : nullptr;
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : from;
}

size_t line_end(std::string_view text, size_t at) {
    // An empty view may have no buffer at all, and memchr must not be handed a null one.
    const void* nl = at < text.size() ? ::memchr(text.data() + at, '\n', text.size() - at) : nullptr;
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
}

size_t rune_width(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    char32_t r;
    size_t w;
    return decode_rune(text.substr(at), r, w) ? w : 1;
}

bool name_rune(char32_t r, std::string_view bytes) {
    if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
    static const RE2 letter_or_digit("[\\pL\\p{Nd}]");
    return RE2::FullMatch(re2::StringPiece(bytes.data(), bytes.size()), letter_or_digit);
}

}  // namespace

Finder::Finder(std::string_view needle, bool fold) : needle_(needle), masks_(needle.size(), '\0') {
    if (!fold) return;
    for (size_t i = 0; i < needle_.size(); ++i) {
        needle_[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(needle_[i])));
        if (is_lower_letter(static_cast<unsigned char>(needle_[i]))) masks_[i] = 0x20;
    }
}

bool Finder::equal_at(const unsigned char* p) const {
    const size_t m = needle_.size();
    for (size_t j = 0; j < m; ++j) {
        if ((p[j] | static_cast<unsigned char>(masks_[j])) != static_cast<unsigned char>(needle_[j])) return false;
    }
    return true;
}

size_t Finder::find(std::string_view hay, size_t from) const {
    const size_t m = needle_.size();
    const size_t n = hay.size();
    if (m == 0) return from <= n ? from : std::string_view::npos;
    if (n < m || from > n - m) return std::string_view::npos;
    const auto* h = reinterpret_cast<const unsigned char*>(hay.data());
    const size_t last = n - m;  // the last possible start
    size_t i = from;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle_[0]);
    const __m128i first_mask = _mm_set1_epi8(masks_[0]);
    const __m128i tail = _mm_set1_epi8(needle_[m - 1]);
    const __m128i tail_mask = _mm_set1_epi8(masks_[m - 1]);
    while (i + 15 <= last) {
        __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)), first_mask);
        __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1)), tail_mask);
        unsigned bits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, tail))));
        while (bits != 0) {
            unsigned k = static_cast<unsigned>(__builtin_ctz(bits));
            if (equal_at(h + i + k)) return i + k;
            bits &= bits - 1;
        }
        i += 16;
    }
#endif
    for (; i <= last; ++i) {
        if (equal_at(h + i)) return i;
    }
    return std::string_view::npos;
}

Result<std::unique_ptr<LineMatcher>> LineMatcher::compile(const std::string& pattern, bool case_sensitive) {
    RE2::Options opts;
    opts.set_log_errors(false);
    const std::string expr = case_sensitive ? pattern : "(?i)" + pattern;
    auto m = std::unique_ptr<LineMatcher>(new LineMatcher());
    m->re_ = std::make_unique<RE2>(expr, opts);
    if (!m->re_->ok()) return Error(go_regexp_error(*m->re_));

    bool ascii = true;
    bool has_ks = false;
    for (unsigned char c : pattern) {
        if (c >= 0x80) ascii = false;
        if (c == 'k' || c == 'K' || c == 's' || c == 'S') has_ks = true;
    }
    // An empty pattern matches every line, which only the regex paths below express: an
    // empty finder means "no literal to look for", not "a literal found everywhere".
    if (!pattern.empty() && is_plain_literal(pattern) && (case_sensitive || (ascii && !has_ks))) {
        m->finder_ = Finder(pattern, !case_sensitive);
        m->exact_ = true;
        return m;
    }
    // A "(?" inside may switch case folding on, whatever the flag says.
    const bool folds = !case_sensitive || pattern.find("(?") != std::string::npos;
    if (std::string lit = required_literal(expr, folds); !lit.empty()) {
        m->finder_ = Finder(lit, true);
        return m;
    }
    m->perLine_ = needs_per_line(pattern);
    if (!m->perLine_) {
        RE2::Options multi_opts = opts;
        multi_opts.set_never_nl(true);
        m->multi_ = std::make_unique<RE2>("(?m)" + expr, multi_opts);
        if (!m->multi_->ok()) m->perLine_ = true;
    }
    return m;
}

bool LineMatcher::may_match(std::string_view text) const {
    return finder_.empty() || finder_.find(text, 0) != std::string_view::npos;
}

void LineMatcher::for_each_line(std::string_view text, const std::function<bool(size_t, size_t)>& on_line) const {
    const size_t n = text.size();
    const re2::StringPiece whole(text.data(), n);
    size_t pos = 0;
    if (!finder_.empty()) {
        for (;;) {
            size_t hit = finder_.find(text, pos);
            if (hit == std::string_view::npos) return;
            size_t begin = line_start(text, pos, hit);
            size_t end = line_end(text, hit);
            if (exact_ || RE2::PartialMatch(re2::StringPiece(text.data() + begin, end - begin), *re_)) {
                if (!on_line(begin, end)) return;
            }
            if (end == n) return;
            pos = end + 1;
        }
    }
    if (!perLine_) {
        re2::StringPiece m;
        while (pos <= n && multi_->Match(whole, pos, n, RE2::UNANCHORED, &m, 1)) {
            size_t at = static_cast<size_t>(m.data() - text.data());
            size_t begin = line_start(text, pos, at);
            size_t end = line_end(text, at);
            if (!on_line(begin, end)) return;
            if (end == n) return;
            pos = end + 1;
        }
        return;
    }
    for (;;) {
        size_t end = line_end(text, pos);
        if (RE2::PartialMatch(re2::StringPiece(text.data() + pos, end - pos), *re_)) {
            if (!on_line(pos, end)) return;
        }
        if (end == n) return;
        pos = end + 1;
    }
}

void expand_template(std::string& dst, std::string_view tmpl, const RE2& re, const re2::StringPiece* groups,
                    int ngroups) {
    auto append_group = [&](int i) {
        if (i >= 0 && i < ngroups && groups[i].data() != nullptr) dst.append(groups[i].data(), groups[i].size());
    };
    while (!tmpl.empty()) {
        size_t dollar = tmpl.find('$');
        if (dollar == std::string_view::npos) break;
        dst.append(tmpl.substr(0, dollar));
        tmpl.remove_prefix(dollar + 1);
        if (!tmpl.empty() && tmpl[0] == '$') {
            dst += '$';
            tmpl.remove_prefix(1);
            continue;
        }
        // The name: letters, digits and '_' as long as they go, optionally in braces.
        std::string_view s = tmpl;
        const bool brace = !s.empty() && s[0] == '{';
        if (brace) s.remove_prefix(1);
        size_t i = 0;
        while (i < s.size()) {
            char32_t r;
            size_t w;
            if (!decode_rune(s.substr(i), r, w)) break;
            if (!name_rune(r, s.substr(i, w))) break;
            i += w;
        }
        if (i == 0 || (brace && (i >= s.size() || s[i] != '}'))) {
            dst += '$';  // malformed: the dollar sign stays as text
            continue;
        }
        std::string_view name = s.substr(0, i);
        tmpl = s.substr(brace ? i + 1 : i);
        int num = 0;
        for (char c : name) {
            if (c < '0' || c > '9' || num >= 100000000) {
                num = -1;
                break;
            }
            num = num * 10 + (c - '0');
        }
        if (name.size() > 1 && name[0] == '0') num = -1;
        if (num >= 0) {
            append_group(num);
            continue;
        }
        const auto& names = re.NamedCapturingGroups();
        if (auto it = names.find(std::string(name)); it != names.end()) append_group(it->second);
    }
    dst.append(tmpl);
}

int count_matches(const RE2& re, std::string_view text) {
    const size_t n = text.size();
    const re2::StringPiece whole(text.data(), n);
    int count = 0;
    size_t pos = 0;
    size_t prev_end = SIZE_MAX;
    re2::StringPiece m;
    while (pos <= n && re.Match(whole, pos, n, RE2::UNANCHORED, &m, 1)) {
        const size_t begin = static_cast<size_t>(m.data() - text.data());
        const size_t end = begin + m.size();
        bool accept = true;
        if (end == pos) {
            // An empty match right after the previous one does not count.
            if (begin == prev_end) accept = false;
            pos += pos < n ? rune_width(text, pos) : 1;
        } else {
            pos = end;
        }
        prev_end = end;
        if (accept) ++count;
    }
    return count;
}

std::string replaceAll(const RE2& re, std::string_view text, std::string_view tmpl) {
    const size_t n = text.size();
    const re2::StringPiece whole(text.data(), n);
    const int ngroups = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
    std::string out;
    out.reserve(n);
    size_t last_end = 0;
    size_t pos = 0;
    while (pos <= n && re.Match(whole, pos, n, RE2::UNANCHORED, groups.data(), ngroups)) {
        const size_t begin = static_cast<size_t>(groups[0].data() - text.data());
        const size_t end = begin + groups[0].size();
        out.append(text.substr(last_end, begin - last_end));
        // No second replacement for an empty match that touches the previous one.
        if (end > last_end || begin == 0) expand_template(out, tmpl, re, groups.data(), ngroups);
        last_end = end;
        const size_t width = rune_width(text, pos);
        if (pos + width > end) {
            pos += width;
        } else if (pos + 1 > end) {
            pos += 1;
        } else {
            pos = end;
        }
    }
    out.append(text.substr(last_end));
    return out;
}

}  // namespace kw::workspace::detail
