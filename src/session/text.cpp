/*
 * Turns rendered messages into plain text and typed words into a full-text query. Both paths end
 * in words(), which cuts at white space and NUL and returns views into its input, so that input
 * must outlive them. stripHTML() works in passes, each over the result of the one before: tags
 * out, entities decoded, words joined by one space.
 */
#include "session/text.h"

#include <vector>

#include "base/utf8.h"

namespace kw::session {

namespace {

// Go's unicode.IsSpace, plus NUL, which the full-text parser would take for the end of the
// query.
bool is_separator(char32_t r) {
    switch (r) {
        case 0: case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Length of the separator at the start of `s`, or 0.
size_t separator_at(std::string_view s) {
    char32_t r = 0;
    size_t width = 1;
    // `s` must not be empty, since its first byte is read unchecked.
    if (static_cast<unsigned char>(s[0]) < 0x80) return is_separator(static_cast<unsigned char>(s[0])) ? 1 : 0;
    if (!decode_rune(s, r, width)) return 0;
    return is_separator(r) ? width : 0;
}

// Go's strings.Fields, with NUL as one more separator.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    // `start` is npos between words. For "ab  c" a word opens at 0 and closes at 2, the second
    // space finds none open, and "c" is pushed after the loop.
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        size_t sep = separator_at(s.substr(i));
        if (sep > 0) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += sep;
            continue;
        }
        if (start == std::string_view::npos) start = i;
        ++i;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

struct Entity {
    std::string_view from;
    char to;
};
constexpr Entity kEntities[] = {{"&nbsp;", ' '}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};

}  // namespace

std::string stripHTML(std::string_view html) {
    std::string untagged;
    untagged.reserve(html.size());
    for (size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            // A '<' with no '>' after it stays as text.
            size_t close = html.find('>', i + 1);
            if (close != std::string_view::npos) {
                untagged += ' ';
                i = close + 1;
                continue;
            }
        }
        untagged += html[i++];
    }
    // Decoding waits until the tags are gone, so "&lt;b&gt;" ends as the text "<b>". Decoded
    // characters are not read again: "&amp;lt;" gives "&lt;".
    std::string decoded;
    decoded.reserve(untagged.size());
    std::string_view rest = untagged;
    while (!rest.empty()) {
        bool replaced = false;
        if (rest.front() == '&') {
            for (const auto& e : kEntities) {
                if (rest.starts_with(e.from)) {
                    decoded += e.to;
                    rest.remove_prefix(e.from.size());
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            decoded += rest.front();
            rest.remove_prefix(1);
        }
    }
    std::string out;
    for (auto w : words(decoded)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string sanitizeFTSQuery(std::string_view query) {
    std::string out;
    size_t taken = 0, bytes = 0;
    for (auto w : words(query)) {
        // Added quotes and spaces are not counted. A word that would pass the limit is left out
        // whole and ends the query: after 500 bytes, a word of 20 would make 520.
        if (taken == kMaxQueryWords || bytes + w.size() > kMaxQueryBytes) break;
        ++taken;
        bytes += w.size();
        if (!out.empty()) out += ' ';
        out += '"';
        for (char c : w) {
            // Inside a phrase a quote is written twice, or it would close the phrase.
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

}  // namespace kw::session
