#pragma once
// Pieces shared by the workspace's own source files; not for other modules.

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/fs.h"

namespace kw::workspace::detail {

// matchGlobSearch on a pattern and path that are lower-cased already.
bool match_glob_lower(std::string_view pattern, std::string_view path);

// The snapshot's absolute path for a workspace path ("" is the root).
std::string abs_of(const FS::Snapshot& s, std::string_view rel);

// The workspace path of an absolute path that resolve_in gave ("" for the root).
std::string rel_of(const FS::Snapshot& s, const std::string& abs);

// Resolve against a given snapshot. With `follow_last` false the last element may be a
// link that is judged by where it sits, not by where it points (delete and rename act on
// the link itself).
Result<std::string> resolve_in(const FS::Snapshot& s, const std::string& path, bool follow_last);

// One entry met by the internal walker. `dirfd` is the open folder that holds it (-1 for
// the start of the walk), so readers can open it without the kernel walking the path again.
struct WalkItem {
    const std::string& rel;
    std::string_view name;
    unsigned char type;  // DT_DIR, DT_REG, DT_LNK, ...
    int dirfd;
};
using ItemFn = std::function<Result<WalkStep>(const WalkItem&)>;

// The walk behind Walk, ListFiles, Search and ReplaceInFiles: depth first, names in byte
// order, denied entries and everything below them left out, links never descended into.
// `abs`/`rel` are the already-resolved start.
Status walk_tree(const FS::Snapshot& s, const std::string& abs, const std::string& rel, const ItemFn& visit);

// Reads a walked file as FS::Read would (same refusals and limit) into `buf`, which only
// grows, so a long walk allocates little. False when Read would fail.
bool read_walked(const FS& fs, const FS::Snapshot& s, const WalkItem& item, std::string& buf, std::string_view& out);

// Puts the '/'-separated elements of `text` (empty ones skipped) in front of `rest`, in
// order: the walk that follows links pushes a link's target before what was left.
void push_front_parts(std::deque<std::string>& rest, std::string_view text);

}  // namespace kw::workspace::detail
