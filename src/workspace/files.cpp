// Single-file and single-folder operations.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/fsutil.h"
#include "workspace/fs.h"
#include "workspace/beneath.h"
#include "workspace/internal.h"

namespace kw::workspace {


namespace {

// Opens the entry `name` of `dir` for writing without ever waiting: a named pipe (or socket,
// or device) in the folder would otherwise hold the request until something reads it, or
// forever. Only regular files are written, and a link there is never followed; `shown` is
// the path as the caller wrote it, `abs` the path for error texts.
Result<detail::Fd> open_regular_for_write(int dir, const std::string& name, const std::string& abs, const std::string& shown,
                                          int flags) {
    const std::string refusal = "not a regular file: " + shown;
    int fd = ::openat(dir, name.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0644);
    if (fd < 0) {
        int err = errno;
        struct stat st{};
        // A pipe nobody reads refuses a non-blocking open with ENXIO; name the real reason.
        if (err == ENXIO && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            return Error(refusal);
        return path_error("open", abs, err);
    }
    detail::Fd opened(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error(refusal);
    return opened;
}

}  // namespace

json::Value Entry::to_json() const {
    json::Value v = json::Value::object();
    v["name"] = name;
    v["path"] = path;
    v["is_dir"] = is_dir;
    return v;
}

json::Value SearchMatch::to_json() const {
    json::Value v = json::Value::object();
    v["path"] = path;
    v["line"] = line;
    v["content"] = content;
    return v;
}

json::Value ReplaceResult::to_json() const {
    json::Value v = json::Value::object();
    v["path"] = path;
    v["count"] = count;
    return v;
}

Result<std::vector<Entry>> FS::Tree(const std::string& dir) const {
    const Snapshot s = snapshot();
    auto abs = detail::resolve_in(s, dir, true);
    if (!abs) return abs.error();
    auto fd = detail::open_beneath(s, detail::rel_of(s, *abs), O_RDONLY | O_DIRECTORY, "open");
    if (!fd) return fd.error();
    DIR* d = ::fdopendir(fd->get());
    if (!d) return path_error("open", *abs, errno);
    fd->release();
    std::vector<Entry> out;
    const bool at_root = dir.empty() || dir == ".";
    std::string base = dir;
    std::replace(base.begin(), base.end(), '\\', '/');
    for (;;) {
        errno = 0;
        struct dirent* de = ::readdir(d);
        if (!de) {
            if (errno != 0) {
                int err = errno;
                ::closedir(d);
                return path_error("readdirent", *abs, err);
            }
            break;
        }
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
            struct stat st{};
            is_dir = ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        std::string path = at_root ? name : clean_path(base + "/" + name);
        if (deniedIn(s.deny, path)) continue;
        out.push_back(Entry{std::move(name), std::move(path), is_dir});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.name < b.name;
    });
    return out;
}

Result<std::chrono::system_clock::time_point> FS::ModTime(const std::string& path) const {
    const Snapshot s = snapshot();
    auto abs = detail::resolve_in(s, path, true);
    if (!abs) return abs.error();
    auto fd = detail::open_beneath(s, detail::rel_of(s, *abs), O_PATH, "stat");
    if (!fd) return fd.error();
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return path_error("stat", *abs, errno);
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

Result<std::string> FS::Read(const std::string& path) const {
    const Snapshot s = snapshot();
    auto abs = detail::resolve_in(s, path, true);
    if (!abs) return abs.error();
    // Non-blocking, so a named pipe in the folder answers at once instead of hanging; only
    // a regular file is read, as a device (a folder opened at /, say) may never end. What is
    // read is what was opened down from the root, whatever the path names by now.
    auto opened = detail::open_beneath(s, detail::rel_of(s, *abs), O_RDONLY | O_NOCTTY | O_NONBLOCK, "stat");
    if (!opened) return opened.error();
    const int fd = opened->get();
    struct stat st{};
    if (::fstat(fd, &st) != 0) return path_error("stat", *abs, errno);
    if (S_ISDIR(st.st_mode)) return Error("is a directory");
    if (!S_ISREG(st.st_mode)) return Error("not a regular file: " + path);
    if (st.st_size > s.max_bytes) return Error("file exceeds max size (" + std::to_string(s.max_bytes) + " bytes)");
    std::string out;
    out.reserve(static_cast<size_t>(std::min<int64_t>(st.st_size, s.max_bytes)));
    char buf[65536];
    for (;;) {
        if (static_cast<int64_t>(out.size()) > s.max_bytes) {  // grew while being read
            return Error("file exceeds max size (" + std::to_string(s.max_bytes) + " bytes)");
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return path_error("read", *abs, errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<std::string> FS::ReadLines(const std::string& path, int first, int last) const {
    auto data = Read(path);
    if (!data) return data.error();
    std::vector<std::string_view> lines;
    std::string_view text = *data;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    const int n = static_cast<int>(lines.size());
    if (first < 1) first = 1;
    if (first > n) return std::string();
    int end = last > 0 && last <= n ? last : n;
    if (end < first) end = first;
    std::string out;
    for (int i = first; i <= end; ++i) {
        if (i > first) out += '\n';
        out.append(lines[static_cast<size_t>(i - 1)]);
    }
    return out;
}

std::mutex& FS::file_lock(const std::string& path) const {
    auto rel = NormalizeRel(path);
    return file_locks_[std::hash<std::string>{}(rel ? *rel : path) % file_locks_.size()];
}

Status FS::Write(const std::string& path, const std::string& content) const {
    std::lock_guard lock(file_lock(path));
    return write_locked(path, content);
}

Result<bool> FS::WriteIfUnchanged(const std::string& path, const std::string& expected,
                                  const std::string& content) const {
    std::lock_guard lock(file_lock(path));
    auto now = Read(path);
    if ((now ? *now : std::string()) != expected) return false;
    if (Status st = write_locked(path, content); !st) return st.error();
    return true;
}

Status FS::write_locked(const std::string& path, const std::string& content) const {
    const Snapshot s = snapshot();
    if (s.root.empty()) return Error("workspace not configured");
    if (static_cast<int64_t>(content.size()) > s.max_bytes) {
        return Error("content exceeds max size (" + std::to_string(s.max_bytes) + " bytes)");
    }
    auto abs = detail::resolve_in(s, path, true);
    if (!abs) return abs.error();
    // Missing folders are made on the way down; a link as the last element leads to the
    // file that is replaced, and the temporary file goes beside that one, in the folder the
    // walk opened.
    auto place = detail::locate(s, detail::rel_of(s, *abs), true, true, "open");
    if (!place) return place.error();
    if (place->name.empty()) return path_error("open", *abs, EISDIR);
    // Only a regular file is replaced: a pipe, socket or device in the folder is refused
    // rather than written to.
    struct stat existing{};
    if (::fstatat(place->dir.get(), place->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) return path_error("open", *abs, EISDIR);
        return Error("not a regular file: " + path);
    }
    // A new file is written beside the old one and renamed over it, so a crash or a full
    // disk leaves the old content or the new, never half of it. Not flushed: saves and
    // replacements come in bursts, and a flush per file would cost milliseconds each.
    // New files in the folder's .kilnworth (chat exports among them) are the owner's alone.
    FileMode mode = path.starts_with(".kilnworth/") ? FileMode::kKeepOrPrivate : FileMode::kKeepOrUmask;
    return write_file_atomic_at(place->dir.get(), place->name, content, mode, Flush::kRenameOnly, *abs);
}

Status FS::Mkdir(const std::string& path) const {
    const Snapshot s = snapshot();
    auto abs = detail::resolve_in(s, path, true);
    if (!abs) return abs.error();
    auto place = detail::locate(s, detail::rel_of(s, *abs), false, true, "mkdir");
    if (!place) return place.error();
    if (place->name.empty() || ::mkdirat(place->dir.get(), place->name.c_str(), 0755) != 0) {
        // A dangling link is something, too: creating through it would land wherever it points.
        if (place->name.empty() || errno == EEXIST) return Error("already exists: " + path);
        return path_error("mkdir", *abs, errno);
    }
    return {};
}

Status FS::Create(const std::string& path) const {
    const Snapshot s = snapshot();
    auto abs = detail::resolve_in(s, path, true);
    if (!abs) return abs.error();
    auto place = detail::locate(s, detail::rel_of(s, *abs), false, true, "open");
    if (!place) return place.error();
    if (place->name.empty()) return Error("already exists: " + path);
    struct stat st{};
    if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return Error("already exists: " + path);
    auto fd = open_regular_for_write(place->dir.get(), place->name, *abs, path, O_CREAT | O_EXCL);
    if (!fd) {
        if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return Error("already exists: " + path);
        return fd.error();
    }
    return {};
}

Status FS::Rename(const std::string& from, const std::string& to) const {
    const Snapshot s = snapshot();
    // Rename moves a link itself, never what it points at, so the last elements are judged
    // where they sit.
    auto src = detail::resolve_in(s, from, false);
    if (!src) return src.error();
    auto dst = detail::resolve_in(s, to, false);
    if (!dst) return dst.error();
    auto from_place = detail::locate(s, detail::rel_of(s, *src), false, false, "rename");
    if (!from_place) return from_place.error();
    auto to_place = detail::locate(s, detail::rel_of(s, *dst), false, true, "rename");
    if (!to_place) return to_place.error();
    if (to_place->name.empty()) return Error("already exists: " + to);
    if (from_place->name.empty()) return Error("rename " + *src + " " + *dst + ": " + errno_text(EBUSY));
    const int a = from_place->dir.get(), b = to_place->dir.get();
    struct stat st{};
    if (::fstatat(b, to_place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Error("already exists: " + to);
    // Never over something that appeared meanwhile; where the file system cannot promise
    // that, the check above is what there is.
    int rc = ::renameat2(a, from_place->name.c_str(), b, to_place->name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::renameat(a, from_place->name.c_str(), b, to_place->name.c_str());
    if (rc != 0) {
        if (errno == EEXIST) return Error("already exists: " + to);
        return Error("rename " + *src + " " + *dst + ": " + errno_text(errno));
    }
    return {};
}

Status FS::Delete(const std::string& path) const {
    const Snapshot s = snapshot();
    // A link is removed, not followed, so it is judged where it sits.
    auto abs = detail::resolve_in(s, path, false);
    if (!abs) return abs.error();
    if (*abs == s.root) return Error("refusing to delete workspace root");
    auto place = detail::locate(s, detail::rel_of(s, *abs), false, false, "remove");
    if (!place) {
        // Nothing to delete below a folder that is not there.
        if (place.error().message().ends_with(errno_text(ENOENT))) return {};
        return place.error();
    }
    if (place->name.empty()) return Error("refusing to delete workspace root");
    return detail::remove_beneath(place->dir.get(), place->name, *abs);
}

}  // namespace kw::workspace
