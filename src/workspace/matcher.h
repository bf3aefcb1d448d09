#pragma once
// The search engine behind Search and ReplaceInFiles. A search tests every line for a match
// of the user's RE2 pattern; doing that line by line costs a regex call per line, so the
// matcher looks for candidate lines first:
//  - a plain literal is found directly (ignoring ASCII case when asked), no regex at all;
//  - otherwise, when some literal must occur in every match (RE2's own prefilter analysis
//    tells which), that literal finds the candidate lines and the regex confirms each;
//  - otherwise one regex pass runs over the whole text in multi-line mode with newlines
//    excluded, which finds exactly the lines a per-line test would find.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "base/error.h"

namespace kw::workspace::detail {

// A literal search that may ignore ASCII case, filtering 16 positions at a time by the
// needle's first and last byte.
class Finder {
public:
    Finder() = default;
    Finder(std::string_view needle, bool fold);

    bool empty() const { return needle_.empty(); }
    // Offset of the first occurrence at or after `from`, or npos.
    size_t find(std::string_view hay, size_t from) const;

private:
    bool equal_at(const unsigned char* p) const;

    std::string needle_;  // lower-cased when folding
    std::string masks_;   // per byte: 0x20 where case is ignored, else 0
};

class LineMatcher {
public:
    // Compiles the pattern as the search defines it ("(?i)" in front unless case counts).
    // The error reads like Go's regexp compiler.
    static Result<std::unique_ptr<LineMatcher>> compile(const std::string& pattern, bool case_sensitive);

    const RE2& regex() const { return *re_; }
    // False when the text cannot hold a match at all (a required literal is missing).
    bool may_match(std::string_view text) const;
    // Calls on_line(begin, end) for every line (without its line feed) that holds a match,
    // in order, until it answers false.
    void for_each_line(std::string_view text, const std::function<bool(size_t, size_t)>& on_line) const;

private:
    std::unique_ptr<RE2> re_;     // the pattern as defined
    std::unique_ptr<RE2> multi_;  // (?m) and no newlines: whole-text scanning
    Finder finder_;
    bool exact_ = false;    // a finder hit is a match
    bool perLine_ = false;  // \A, \z or a flag change of m: only line by line is safe
};

// Go's regexp.Expand of `tmpl` for one match: $1, ${1}, $name, ${name}, $$.
void expand_template(std::string& dst, std::string_view tmpl, const RE2& re, const re2::StringPiece* groups,
                    int ngroups);

// Go's FindAllIndex count and ReplaceAll with expansion, with Go's rules for empty matches.
int count_matches(const RE2& re, std::string_view text);
std::string replaceAll(const RE2& re, std::string_view text, std::string_view tmpl);

}  // namespace kw::workspace::detail
