// Search and replace across the workspace.

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "workspace/fs.h"
#include "workspace/glob.h"
#include "workspace/internal.h"
#include "workspace/matcher.h"

namespace kw::workspace {

namespace {

// An include or exclude list, lower-cased once for the whole walk.
class GlobSet {
public:
    explicit GlobSet(const std::string& list) {
        for (std::string& p : split_glob_list(list)) patterns_.push_back(to_lower(p));
    }
    bool given() const { return !patterns_.empty(); }
    bool match(const std::string& lowered_path) const {
        for (const std::string& p : patterns_) {
            if (detail::match_glob_lower(p, lowered_path)) return true;
        }
        return false;
    }

private:
    std::vector<std::string> patterns_;
};

// Which files of the walk a search or replace looks at, and their text.
class FileFeed {
public:
    FileFeed(const FS& fs, const FS::Snapshot& s, const FS::PathFilter& want) : fs_(fs), s_(s), want_(want) {}

    // The file's text, or false when the filter leaves it out or Read would refuse it. Files
    // holding a NUL byte are binary: neither shown as lines nor rewritten.
    bool text(const detail::WalkItem& it, std::string_view& out) {
        if (want_ && !want_(it.rel)) return false;
        if (!detail::read_walked(fs_, s_, it, buf_, out)) return false;
        return std::memchr(out.data(), 0, out.size()) == nullptr;
    }

private:
    const FS& fs_;
    const FS::Snapshot& s_;
    const FS::PathFilter& want_;
    std::string buf_;
};

// The include and exclude lists as a file filter; none when neither is given.
FS::PathFilter glob_filter(const std::string& include, const std::string& exclude) {
    auto inc = std::make_shared<GlobSet>(include), exc = std::make_shared<GlobSet>(exclude);
    if (!inc->given() && !exc->given()) return nullptr;
    return [inc, exc, lowered = std::string()](const std::string& path) mutable {
        lowered = to_lower(path);
        if (inc->given() && !inc->match(lowered)) return false;
        return !(exc->given() && exc->match(lowered));
    };
}

}  // namespace

Result<std::vector<SearchMatch>> FS::Search(const std::string& pattern, const std::string& include,
                                            const std::string& exclude, bool case_sensitive, int limit) const {
    if (!Enabled()) return Error("workspace not configured");
    if (pattern.empty()) return Error("pattern required");
    return SearchFiles(pattern, case_sensitive, glob_filter(include, exclude), limit);
}

Result<std::vector<SearchMatch>> FS::SearchFiles(const std::string& pattern, bool case_sensitive, const PathFilter& want,
                                                 int limit) const {
    auto matcher = detail::LineMatcher::compile(pattern, case_sensitive);
    if (!matcher) return matcher.error();
    const Snapshot s = snapshot();
    if (s.root.empty()) return Error("workspace not configured");
    const size_t max = static_cast<size_t>(limit > 0 ? limit : kDefaultSearchLimit);

    std::vector<SearchMatch> out;
    FileFeed feed(*this, s, want);
    // Whatever a broken-off walk gathered is the answer.
    (void)detail::walk_tree(s, s.root, "", [&](const detail::WalkItem& it) -> Result<WalkStep> {
        if (it.type == DT_DIR) return WalkStep::Continue;
        std::string_view text;
        if (!feed.text(it, text)) return WalkStep::Continue;
        size_t counted = 0;
        int line = 1;
        (*matcher)->for_each_line(text, [&](size_t begin, size_t end) {
            line += static_cast<int>(std::count(text.begin() + static_cast<ptrdiff_t>(counted),
                                                text.begin() + static_cast<ptrdiff_t>(begin), '\n'));
            counted = begin;
            out.push_back(SearchMatch{it.rel, line, trim_space(text.substr(begin, end - begin))});
            return out.size() < max;
        });
        return out.size() < max ? WalkStep::Continue : WalkStep::Stop;
    });
    return out;
}

Result<std::vector<ReplaceResult>> FS::ReplaceInFiles(const std::string& pattern, const std::string& replacement,
                                                      const std::string& include, const std::string& exclude,
                                                      bool case_sensitive, int limit, bool apply) const {
    const Snapshot s = snapshot();
    if (s.root.empty()) return Error("workspace not configured");
    if (pattern.empty()) return Error("pattern required");
    auto matcher = detail::LineMatcher::compile(pattern, case_sensitive);
    if (!matcher) return matcher.error();
    const RE2& re = (*matcher)->regex();
    const size_t max = static_cast<size_t>(limit > 0 ? limit : kDefaultReplaceLimit);

    std::vector<ReplaceResult> out;
    const PathFilter want = glob_filter(include, exclude);
    FileFeed feed(*this, s, want);
    (void)detail::walk_tree(s, s.root, "", [&](const detail::WalkItem& it) -> Result<WalkStep> {
        if (it.type == DT_DIR) return WalkStep::Continue;
        std::string_view text;
        if (!feed.text(it, text) || !(*matcher)->may_match(text)) return WalkStep::Continue;
        int count = detail::count_matches(re, text);
        if (count == 0) return WalkStep::Continue;
        out.push_back(ReplaceResult{it.rel, count});
        // A failed write is not reported: the file was matched all the same.
        if (apply) (void)Write(it.rel, detail::replaceAll(re, text, replacement));
        return out.size() < max ? WalkStep::Continue : WalkStep::Stop;
    });
    return out;
}

}  // namespace kw::workspace
