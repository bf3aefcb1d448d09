#include "tools/html_text.h"

#include <array>
#include <cctype>

#include "base/strings.h"

namespace kw::tools {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (s.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    for (size_t at; (at = s.find(from, i)) != std::string::npos; i = at + from.size()) {
        out.append(s, i, at - i);
        out.append(to);
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
}

bool iequal_at(std::string_view s, size_t at, std::string_view word) {
    if (at + word.size() > s.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
    return true;
}

constexpr std::array<std::string_view, 3> kHidden = {"script", "style", "noscript"};

// Length of "<name" at `at` for one of the hidden element names, or 0.
size_t hidden_open(std::string_view s, size_t at) {
    for (auto name : kHidden)
        if (iequal_at(s, at + 1, name)) return name.size() + 1;
    return 0;
}

// Where the nearest closing tag "</script>", "</style>" or "</noscript>" at or after
// `from` ends, or npos.
size_t hidden_close_end(std::string_view s, size_t from) {
    for (size_t at = s.find("</", from); at != std::string_view::npos; at = s.find("</", at + 1)) {
        for (auto name : kHidden) {
            size_t after = at + 2 + name.size();
            if (iequal_at(s, at + 2, name) && after < s.size() && s[after] == '>') return after + 1;
        }
    }
    return std::string_view::npos;
}

// Drops script, style and noscript elements, each from its opening tag to the nearest
// closing tag of any of the three, leaving one space in its place.
std::string drop_hidden(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) break;
        size_t name_len = hidden_open(s, lt);
        size_t gt = name_len ? s.find('>', lt + name_len) : std::string_view::npos;
        size_t end = gt == std::string_view::npos ? gt : hidden_close_end(s, gt + 1);
        if (end == std::string_view::npos) {
            // A hidden element that does not complete here cannot complete further on
            // either: a later one would need the same '>' and closing tag.
            if (name_len) break;
            out.append(s.substr(i, lt + 1 - i));
            i = lt + 1;
            continue;
        }
        out.append(s.substr(i, lt - i));
        out.push_back(' ');
        i = end;
    }
    out.append(s.substr(std::min(i, s.size())));
    return out;
}

bool horizontal_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string stripHTMLTags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    size_t i = 0;
    while (i < html.size()) {
        size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) break;
        size_t gt = html.find('>', lt + 1);
        if (gt == std::string_view::npos) break;  // an unclosed '<' stays as text
        out.append(html.substr(i, lt - i));
        i = gt + 1;
    }
    out.append(html.substr(std::min(i, html.size())));
    replace_all(out, "&amp;", "&");
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&#x27;", "'");
    replace_all(out, "&#39;", "'");
    return out;
}

std::string extractReadableText(std::string_view html) {
    std::string text = stripHTMLTags(drop_hidden(html));

    std::string folded;
    folded.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (horizontal_space(text[i])) {
            while (i < text.size() && horizontal_space(text[i])) ++i;
            folded.push_back(' ');
            continue;
        }
        folded.push_back(text[i++]);
    }
    replace_all(folded, " \n", "\n");

    std::string out;
    out.reserve(folded.size());
    for (size_t i = 0; i < folded.size();) {
        if (folded[i] != '\n') {
            out.push_back(folded[i++]);
            continue;
        }
        size_t run = 0;
        while (i < folded.size() && folded[i] == '\n') ++run, ++i;
        out.append(run >= 3 ? 2 : run, '\n');
    }
    return trim_space(out);
}

}  // namespace kw::tools
