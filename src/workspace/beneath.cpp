#include "workspace/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "base/fsutil.h"
#include "workspace/internal.h"

namespace kw::workspace::detail {

namespace {

constexpr int kMaxLinkHops = 40;  // the kernel's own limit before ELOOP
constexpr int kMaxRemoveDepth = 4096;

Error outside() { return Error("path outside workspace"); }

// The part of an absolute link target below the root, or nothing when it leads elsewhere.
std::optional<std::string_view> below_root(const FS::Snapshot& s, std::string_view target) {
    for (const std::string& root : {s.real_root, s.root}) {
        if (root == "/") return target.substr(1);
        if (target == root) return std::string_view();
        if (target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/')
            return target.substr(root.size() + 1);
    }
    return std::nullopt;
}

Result<Fd> open_root(const FS::Snapshot& s) {
    if (s.root.empty()) return Error("workspace not configured");
    int fd = ::open(s.real_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return path_error("open", s.root, errno);
    return Fd(fd);
}

// openat2 beneath the root; -1 with errno when it fails, ENOSYS where the kernel lacks it.
int openat2_beneath(int root, std::string_view rel, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    std::string path = rel.empty() ? "." : std::string(rel);
    for (;;) {
        long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);  // EAGAIN: a rename raced the walk
    }
}

// Errors after which the walk below decides instead of the kernel: no openat2, a link it
// refuses to follow beneath (absolute ones; EXDEV), or a path it will not take at all.
bool walk_instead(int err) { return err == ENOSYS || err == EXDEV || err == EPERM || err == EINVAL || err == E2BIG; }

Result<std::string> read_link(int fd) {
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
    if (n < 0) return Error(errno_text(errno));
    return std::string(buf, static_cast<size_t>(n));
}

// The element-by-element walk: each element opened with O_NOFOLLOW relative to the folder
// before it, links read from the descriptor that was opened and walked here.
Result<Place> walk(const FS::Snapshot& s, Fd root, std::string_view rel, bool follow_last, bool make_dirs, const char* op) {
    const std::string shown = abs_of(s, rel);
    std::vector<Fd> stack;  // stack[0] is the root; ".." pops
    stack.push_back(std::move(root));
    std::deque<std::string> rest;
    push_front_parts(rest, rel);
    std::string walked;  // the elements walked, as written, for naming one that is in the way
    int hops = 0;
    auto follow = [&](const std::string& target) -> Status {
        if (++hops > kMaxLinkHops) return path_error(op, shown, ELOOP);
        if (target.empty()) return path_error(op, shown, ENOENT);
        if (target[0] == '/') {
            auto below = below_root(s, target);
            if (!below) return outside();
            stack.resize(1);
            push_front_parts(rest, *below);
        } else {
            push_front_parts(rest, target);
        }
        return {};
    };
    while (!rest.empty()) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (stack.size() == 1) return outside();
            stack.pop_back();
            continue;
        }
        const int top = stack.back().get();
        int fd = ::openat(top, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && rest.empty()) {
            Fd dir(::fcntl(top, F_DUPFD_CLOEXEC, 0));
            if (!dir) return path_error(op, shown, errno);
            return Place{std::move(dir), std::move(part)};
        }
        if (fd < 0 && errno == ENOENT && make_dirs) {
            if (::mkdirat(top, part.c_str(), 0755) != 0 && errno != EEXIST) return path_error("mkdir", shown, errno);
            fd = ::openat(top, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return path_error(op, shown, errno);
        Fd opened(fd);
        struct stat st{};
        if (::fstat(opened.get(), &st) != 0) return path_error(op, shown, errno);
        if (S_ISLNK(st.st_mode) && (follow_last || !rest.empty())) {
            auto target = read_link(opened.get());
            if (!target) return path_error(op, shown, errno);
            if (Status f = follow(*target); !f) return f.error();
            continue;
        }
        if (rest.empty()) {
            Fd dir(::fcntl(top, F_DUPFD_CLOEXEC, 0));
            if (!dir) return path_error(op, shown, errno);
            return Place{std::move(dir), std::move(part)};
        }
        walked += (walked.empty() ? "" : "/") + part;
        if (!S_ISDIR(st.st_mode)) return make_dirs ? path_error("mkdir", abs_of(s, walked), ENOTDIR) : path_error(op, shown, ENOTDIR);
        stack.push_back(std::move(opened));
    }
    return Place{std::move(stack.back()), std::string()};
}

std::string_view parent_of(std::string_view rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view last_of(std::string_view rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Place> locate(const FS::Snapshot& s, std::string_view rel, bool follow_last, bool make_dirs, const char* op) {
    auto root = open_root(s);
    if (!root) return root.error();
    std::string_view name = last_of(rel);
    // The kernel walks to the folder; the last element is looked at here, since whether to
    // follow it is ours to say. Plain names only: "." and ".." are left to the walk.
    if (!rel.empty() && name != "." && name != "..") {
        int dir = openat2_beneath(root->get(), parent_of(rel), O_PATH | O_DIRECTORY);
        if (dir >= 0) {
            Fd folder(dir);
            struct stat st{};
            bool link = ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            if (!(link && follow_last)) return Place{std::move(folder), std::string(name)};
        } else if (!walk_instead(errno) && !make_dirs) {  // making folders, the walk names what is in the way
            return path_error(op, abs_of(s, rel), errno);
        }
    }
    return walk(s, std::move(*root), rel, follow_last, make_dirs, op);
}

Result<Fd> open_beneath(const FS::Snapshot& s, std::string_view rel, int flags, const char* op) {
    auto root = open_root(s);
    if (!root) return root.error();
    int fd = openat2_beneath(root->get(), rel, flags);
    if (fd >= 0) return Fd(fd);
    if (!walk_instead(errno)) return path_error(op, abs_of(s, rel), errno);
    auto place = walk(s, std::move(*root), rel, true, false, op);
    if (!place) return place.error();
    // The last element was looked at by the walk; O_NOFOLLOW keeps a link swapped in since
    // from being followed.
    fd = place->name.empty() ? ::openat(place->dir.get(), ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC)
                             : ::openat(place->dir.get(), place->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return path_error(op, abs_of(s, rel), errno);
    return Fd(fd);
}

namespace {

Status remove_in(int dir, const std::string& name, const std::string& shown, int depth) {
    if (depth > kMaxRemoveDepth) return path_error("remove", shown, ELOOP);
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return path_error("remove", shown, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return path_error("remove", shown, errno);
        DIR* d = ::fdopendir(fd);
        if (!d) {
            int err = errno;
            ::close(fd);
            return path_error("remove", shown, err);
        }
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        Status first;
        for (const std::string& n : names) {
            Status st2 = remove_in(::dirfd(d), n, shown + "/" + n, depth + 1);
            if (!st2 && first) first = st2;
        }
        ::closedir(d);
        if (!first) return first;
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return path_error("remove", shown, errno);
        return {};
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return path_error("remove", shown, errno);
    return {};
}

}  // namespace

Status remove_beneath(int dir, const std::string& name, const std::string& shown) { return remove_in(dir, name, shown, 0); }

}  // namespace kw::workspace::detail
