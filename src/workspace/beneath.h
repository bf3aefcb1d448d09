#pragma once
// Reaching a workspace path through descriptors, never by name from the top again. A path
// that was judged and then opened by name could be redirected in between (a folder swapped
// for a link to somewhere else), so every file operation opens the root and walks down from
// it, following a link only while where it leads stays beneath the root, and does its I/O on
// what the walk opened. The kernel does the walk when it can (openat2 with RESOLVE_BENEATH);
// otherwise, and for links the kernel will not follow beneath (absolute ones), each element
// is opened on its own with O_NOFOLLOW and links are read and walked here.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/fs.h"

namespace kw::workspace::detail {

// An open descriptor, closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The folder that holds a path's last element, and that element's name; the name is empty
// when the path is the root itself (then `dir` is the root).
struct Place {
    Fd dir;
    std::string name;
};

// Walks `rel` (a workspace path that passed the text checks, "" for the root) down from the
// root. Links on the way are followed while they stay beneath the root, the last element's
// only with `follow_last`. With `make_dirs`, missing folders before the last element are
// created (0755). Leaving the root is "path outside workspace"; other failures name `op` and
// the path.
Result<Place> locate(const FS::Snapshot& s, std::string_view rel, bool follow_last, bool make_dirs, const char* op);

// Opens `rel` beneath the root with open(2) `flags` (O_CLOEXEC is added), following links as
// locate does with `follow_last`.
Result<Fd> open_beneath(const FS::Snapshot& s, std::string_view rel, int flags, const char* op);

// Removes the entry `name` of `dir` and, for a folder, everything below it, through
// descriptors and without following links. An entry that is already gone is no failure.
Status remove_beneath(int dir, const std::string& name, const std::string& shown);

}  // namespace kw::workspace::detail
