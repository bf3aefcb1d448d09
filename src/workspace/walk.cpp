// Walking the workspace. Folders are opened relative to their parent's descriptor with
// O_NOFOLLOW, so a walk sees each real folder once, never leaves through a link and cannot
// circle through a link cycle.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fsutil.h"
#include "workspace/fs.h"
#include "workspace/beneath.h"
#include "workspace/internal.h"

namespace kw::workspace::detail {

namespace {

struct Named {
    std::string name;
    unsigned char type;
};

unsigned char type_of(mode_t mode) {
    if (S_ISDIR(mode)) return DT_DIR;
    if (S_ISREG(mode)) return DT_REG;
    if (S_ISLNK(mode)) return DT_LNK;
    return DT_UNKNOWN;
}

enum class Flow { Go, Stop };

class Walker {
public:
    Walker(const FS::Snapshot& s, const ItemFn& visit) : s_(s), visit_(visit) {}

    // Walks the open folder `fd` (taken over) whose workspace path is in rel_.
    Result<Flow> dir(int fd) {
        DIR* d = ::fdopendir(fd);
        if (!d) {
            int err = errno;
            ::close(fd);
            return path_error("open", abs_of(s_, rel_), err);
        }
        std::vector<Named> entries;
        for (;;) {
            errno = 0;
            struct dirent* de = ::readdir(d);
            if (!de) {
                if (errno != 0) {
                    int err = errno;
                    ::closedir(d);
                    return path_error("readdirent", abs_of(s_, rel_), err);
                }
                break;
            }
            if (de->d_name[0] == '.' && (de->d_name[1] == 0 || (de->d_name[1] == '.' && de->d_name[2] == 0))) continue;
            entries.push_back(Named{de->d_name, de->d_type});
        }
        std::sort(entries.begin(), entries.end(), [](const Named& a, const Named& b) { return a.name < b.name; });

        Result<Flow> out = Flow::Go;
        const size_t base = rel_.size();
        for (Named& e : entries) {
            if (base > 0) rel_ += '/';
            rel_ += e.name;
            out = entry(::dirfd(d), e);
            rel_.resize(base);
            if (!out || *out == Flow::Stop) break;
            if (skipRest_) {
                skipRest_ = false;
                break;
            }
        }
        ::closedir(d);
        return out;
    }

    std::string rel_;

private:
    Result<Flow> entry(int dfd, Named& e) {
        if (deniedIn(s_.deny, rel_)) return Flow::Go;
        if (e.type == DT_UNKNOWN) {
            struct stat st{};
            if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return path_error("lstat", abs_of(s_, rel_), errno);
            e.type = type_of(st.st_mode);
        }
        auto step = visit_(WalkItem{rel_, e.name, e.type, dfd});
        if (!step) return step.error();
        if (*step == WalkStep::Stop) return Flow::Stop;
        if (*step == WalkStep::SkipDir) {
            if (e.type != DT_DIR) skipRest_ = true;
            return Flow::Go;
        }
        if (e.type != DT_DIR) return Flow::Go;
        int sub = ::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return path_error("open", abs_of(s_, rel_), errno);
        return dir(sub);
    }

    const FS::Snapshot& s_;
    const ItemFn& visit_;
    bool skipRest_ = false;
};

}  // namespace

Status walk_tree(const FS::Snapshot& s, const std::string& abs, const std::string& rel, const ItemFn& visit) {
    // The start itself may be a link (a root opened through one, a linked folder inside):
    // it has been judged already, so its target is walked. Nothing below it is followed.
    // It is opened down from the root, so a link swapped in after the judgement cannot
    // carry the walk out.
    auto start = open_beneath(s, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, "stat");
    if (!start) return start.error();
    struct stat st{};
    if (::fstat(start->get(), &st) != 0) return path_error("stat", abs, errno);
    const unsigned char type = type_of(st.st_mode);
    if (!rel.empty()) {
        size_t slash = rel.rfind('/');
        std::string_view name = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
        auto step = visit(WalkItem{rel, name, type, -1});
        if (!step) return step.error();
        if (*step != WalkStep::Continue) return {};
    }
    if (type != DT_DIR) return {};
    Walker w(s, visit);
    w.rel_ = rel;
    auto r = w.dir(start->release());
    if (!r) return r.error();
    return {};
}

bool read_walked(const FS& fs, const FS::Snapshot& s, const WalkItem& item, std::string& buf, std::string_view& out) {
    // Read refuses these by their text alone.
    if (item.rel.find("..") != std::string::npos) return false;
    if (item.type != DT_REG || item.dirfd < 0 || !fs.current(s)) {
        // Links, odd entries and a folder switched meanwhile take the full road.
        auto data = fs.Read(item.rel);
        if (!data) return false;
        buf = std::move(*data);
        out = buf;
        return true;
    }
    int fd = ::openat(item.dirfd, std::string(item.name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > s.max_bytes) {
        ::close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (buf.size() < size) buf.resize(std::max(size, buf.size() * 2));
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buf.data() + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out = std::string_view(buf.data(), got);
    return true;
}

}  // namespace kw::workspace::detail

namespace kw::workspace {

Status FS::Walk(const std::string& start, const WalkFn& visit) const {
    const Snapshot s = snapshot();
    auto abs = detail::resolve_in(s, start, true);
    if (!abs) return abs.error();
    return detail::walk_tree(s, *abs, detail::rel_of(s, *abs), [&](const detail::WalkItem& it) -> Result<WalkStep> {
        return visit(it.rel, DirEntry{std::string(it.name), it.type == DT_DIR, it.type == DT_LNK});
    });
}

Result<std::vector<std::string>> FS::ListFiles(int limit) const {
    const Snapshot s = snapshot();
    if (s.root.empty()) return Error("workspace not configured");
    if (limit <= 0) limit = kDefaultListLimit;
    std::vector<std::string> out;
    // A walk that breaks off leaves what it found so far.
    (void)detail::walk_tree(s, s.root, "", [&](const detail::WalkItem& it) -> Result<WalkStep> {
        if (it.type == DT_DIR) return WalkStep::Continue;
        out.push_back(it.rel);
        return out.size() >= static_cast<size_t>(limit) ? WalkStep::Stop : WalkStep::Continue;
    });
    return out;
}

}  // namespace kw::workspace
