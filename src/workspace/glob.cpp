#include "workspace/glob.h"

#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"
#include "workspace/internal.h"

namespace kw::workspace {

namespace {

// Shell-pattern matching with the rules and the quirks of Go's path.Match, which the web
// client's completion exclusions share: the pattern is cut into chunks at each run of
// stars, and a star never swallows a '/'.

struct Bad {};  // a malformed pattern

char32_t next_rune(std::string_view& s) {
    char32_t r;
    size_t w;
    if (!decode_rune(s, r, w)) {
        r = 0xFFFD;
        w = 1;
    }
    s.remove_prefix(w);
    return r;
}

// One character of a class, unquoted. Throws Bad where Go answers ErrBadPattern.
char32_t class_char(std::string_view& chunk) {
    if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') throw Bad{};
    if (chunk[0] == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) throw Bad{};
    }
    char32_t r;
    size_t w;
    if (!decode_rune(chunk, r, w)) throw Bad{};
    chunk.remove_prefix(w);
    if (chunk.empty()) throw Bad{};
    return r;
}

void scan_chunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
    star = false;
    while (!pattern.empty() && pattern[0] == '*') {
        pattern.remove_prefix(1);
        star = true;
    }
    bool inrange = false;
    size_t i = 0;
    for (; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            if (i + 1 < pattern.size()) ++i;
        } else if (c == '[') {
            inrange = true;
        } else if (c == ']') {
            inrange = false;
        } else if (c == '*' && !inrange) {
            break;
        }
    }
    chunk = pattern.substr(0, i);
    pattern.remove_prefix(i);
}

// Matches the chunk at the start of s; on success `rest` is what is left of s. The whole
// chunk is always parsed, so a malformed one throws even after a mismatch.
bool match_chunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
    bool failed = false;
    while (!chunk.empty()) {
        if (!failed && s.empty()) failed = true;
        switch (chunk[0]) {
            case '[': {
                char32_t r = 0;
                if (!failed) r = next_rune(s);
                chunk.remove_prefix(1);
                bool negated = false;
                if (!chunk.empty() && chunk[0] == '^') {
                    negated = true;
                    chunk.remove_prefix(1);
                }
                bool match = false;
                int nrange = 0;
                for (;;) {
                    if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
                        chunk.remove_prefix(1);
                        break;
                    }
                    char32_t lo = class_char(chunk);
                    char32_t hi = lo;
                    if (chunk[0] == '-') {
                        chunk.remove_prefix(1);
                        hi = class_char(chunk);
                    }
                    if (lo <= r && r <= hi) match = true;
                    ++nrange;
                }
                if (match == negated) failed = true;
                break;
            }
            case '?':
                if (!failed) {
                    if (s[0] == '/') failed = true;
                    next_rune(s);
                }
                chunk.remove_prefix(1);
                break;
            case '\\':
                chunk.remove_prefix(1);
                if (chunk.empty()) throw Bad{};
                [[fallthrough]];
            default:
                if (!failed) {
                    if (chunk[0] != s[0]) failed = true;
                    s.remove_prefix(1);
                }
                chunk.remove_prefix(1);
                break;
        }
    }
    if (failed) return false;
    rest = s;
    return true;
}

bool shell_match(std::string_view pattern, std::string_view name) {
    while (!pattern.empty()) {
        bool star;
        std::string_view chunk;
        scan_chunk(pattern, star, chunk);
        if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
        std::string_view t;
        if (match_chunk(chunk, name, t) && (t.empty() || !pattern.empty())) {
            name = t;
            continue;
        }
        bool advanced = false;
        if (star) {
            for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
                if (match_chunk(chunk, name.substr(i + 1), t)) {
                    if (pattern.empty() && !t.empty()) continue;
                    name = t;
                    advanced = true;
                    break;
                }
            }
        }
        if (advanced) continue;
        // Before answering no, make sure the rest of the pattern is well formed.
        while (!pattern.empty()) {
            scan_chunk(pattern, star, chunk);
            match_chunk(chunk, "", t);
        }
        return false;
    }
    return name.empty();
}

}  // namespace

bool detail::match_glob_lower(std::string_view pattern, std::string_view path) {
    if (pattern.size() >= 2 && pattern[0] == '*' && pattern[1] == '.') {
        std::string_view suffix = pattern.substr(1);
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    }
    try {
        return shell_match(pattern, path);
    } catch (const Bad&) {
        return false;
    }
}

bool matchGlobSearch(std::string_view pattern, std::string_view path) {
    return detail::match_glob_lower(to_lower(pattern), to_lower(path));
}

std::vector<std::string> split_glob_list(std::string_view list) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string elem = trim_space(list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                          : comma - start));
        if (!elem.empty()) out.push_back(std::move(elem));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

bool matchAnyGlob(std::string_view list, std::string_view path) {
    std::string lower = to_lower(path);
    for (const std::string& p : split_glob_list(list)) {
        if (detail::match_glob_lower(to_lower(p), lower)) return true;
    }
    return false;
}

}  // namespace kw::workspace
