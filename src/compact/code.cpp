/*
 * Prepares text for completion and agent prompts by plain byte scanning, with no state kept
 * between calls; the two line helpers only return offsets, and TruncateLines makes the copies.
 */
#include "compact/code.h"

namespace kw::compact {

namespace {

constexpr const char* kCodeEngine =
    "You are a code completion engine. Output ONLY the completion text — no markdown, no explanation, no quotes.\n";
constexpr const char* kScratchMarker = "\n[older tool output summarized]\n";
constexpr const char* kScratchSeparator = "\n---\n";

// Offset where the last n lines of `s` begin (lines split at '\n').
size_t last_lines_start(std::string_view s, int n) {
    // Scans backwards: for "a\nb\nc" and n = 2 it meets the breaks at 3 and 1 and returns 2,
    // leaving "b\nc". After a trailing '\n' comes an empty last line, which counts as one of the
    // n.
    size_t pos = s.size();
    // A break at offset 0 must end the loop, because pos - 1 would wrap around.
    for (int seen = 0; pos > 0;) {
        size_t nl = s.rfind('\n', pos - 1);
        if (nl == std::string_view::npos) return 0;
        if (++seen == n) return nl + 1;
        pos = nl;
    }
    return 0;
}

// Length of the first n lines of `s`, without the line end after the last of them.
size_t first_lines_end(std::string_view s, int n) {
    size_t pos = 0;
    for (int seen = 0;; ++pos) {
        size_t nl = s.find('\n', pos);
        if (nl == std::string_view::npos) return s.size();
        if (++seen == n) return nl;
        pos = nl;
    }
}

}  // namespace

std::string BuildCodeSystemPrompt(const std::string& language, const std::string& path) {
    std::string out = kCodeEngine;
    if (!language.empty()) out += "Language: " + language + "\n";
    if (!path.empty()) out += "File: " + path + "\n";
    return out;
}

std::pair<std::string, std::string> TruncateLines(std::string_view before, std::string_view after, int n) {
    if (n <= 0) n = kDefaultContextLines;
    return {std::string(before.substr(last_lines_start(before, n))), std::string(after.substr(0, first_lines_end(after, n)))};
}

std::string CompactAgentScratch(const std::vector<std::string>& outputs, int budget) {
    if (budget < 1) budget = kDefaultScratchBudget;
    std::string out;
    long long total = 0;
    bool taken = false;
    for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) {
        total += static_cast<long long>((it->size() + 3) / 4);
        // The first older output that does not fit ends the loop, so smaller ones behind it are
        // not tried. With budget 10 and outputs of 5, 4 and 2 tokens, the third brings the total
        // to 11 and the marker takes its place.
        if (total > budget && taken) {
            out += kScratchMarker;
            break;
        }
        if (taken) out += kScratchSeparator;
        out += *it;
        taken = true;
    }
    return out;
}

}  // namespace kw::compact
