#include "lsp/edits.h"

#include <algorithm>
#include <numeric>

#include "base/utf8.h"

namespace kw::lsp {

size_t positionToByteOffset(std::string_view text, int line, int character) {
    size_t start = 0;
    for (int l = 0; l < line; ++l) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return text.size();
        start = nl + 1;
    }
    if (start >= text.size() && line > 0) return text.size();
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    size_t at = start;
    long units = 0;
    while (at < end && units < character) {
        char32_t r;
        size_t width;
        if (!decode_rune(text.substr(at, end - at), r, width)) width = 1;  // one unit, like U+FFFD
        units += r > 0xFFFF && width == 4 ? 2 : 1;
        at += width;
    }
    return at;
}

std::string ApplyTextEdits(std::string text, const std::vector<TextEdit>& edits) {
    struct Span {
        size_t start, end, index;
    };
    std::vector<Span> spans;
    spans.reserve(edits.size());
    for (size_t i = 0; i < edits.size(); ++i) {
        const TextEdit& e = edits[i];
        size_t s = positionToByteOffset(text, e.start_line, e.start_character);
        size_t t = positionToByteOffset(text, e.end_line, e.end_character);
        spans.push_back({s, std::max(s, t), i});
    }
    // Highest start first; of two at the same start the later-listed goes in first, so the
    // earlier one ends up in front of it.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.start != b.start ? a.start > b.start : a.index > b.index;
    });
    size_t limit = text.size();  // where the previously applied edit began
    for (const Span& sp : spans) {
        size_t end = std::min(sp.end, limit);  // overlapping edits never reach into applied text
        size_t start = std::min(sp.start, end);
        text.replace(start, end - start, edits[sp.index].new_text);
        limit = start;
    }
    return text;
}

}  // namespace kw::lsp
