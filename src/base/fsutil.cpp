#include "base/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/ids.h"

namespace kw {

std::string errno_text(int err) {
    char buf[128];
    std::string s = strerror_r(err, buf, sizeof buf);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

Error path_error(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += errno_text(err);
    return Error(std::move(text));
}

namespace {

template <class WriteSome>
int write_loop(std::string_view data, WriteSome write_some) {
    while (!data.empty()) {
        ssize_t n = write_some(data);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

int write_all(int fd, std::string_view data) {
    return write_loop(data, [fd](std::string_view d) { return ::write(fd, d.data(), d.size()); });
}

int send_all(int fd, std::string_view data) {
    return write_loop(data, [fd](std::string_view d) { return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL); });
}

std::string clean_path(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= p.size()) {
        size_t slash = p.find('/', start);
        if (slash == std::string_view::npos) slash = p.size();
        std::string_view part = p.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string absolute_path(std::string_view p) {
    if (!p.empty() && p[0] == '/') return clean_path(p);
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return clean_path("/" + std::string(p));
    return clean_path(std::string(cwd) + "/" + std::string(p));
}

Result<std::string> read_file(const std::string& path, bool* not_found) {
    if (not_found) *not_found = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (not_found) *not_found = err == ENOENT;
        return path_error("open", path, err);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return path_error("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status mkdir_all(const std::string& path, mode_t mode) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return path_error("mkdir", path, ENOTDIR);
    }
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = end > 0 ? path.rfind('/', end - 1) : std::string::npos;
    if (slash != std::string::npos && slash > 0) {
        if (Status parent = mkdir_all(path.substr(0, slash), mode); !parent) return parent;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return path_error("mkdir", path, err);
    }
    return {};
}

namespace {

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a write to `path` really lands: the final target of a chain of links (which may
// not exist yet), else the path itself.
std::string final_target(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
        if (n < 0) return current;
        std::string link(buf, static_cast<size_t>(n));
        current = link.starts_with('/') ? link : folder_of(current) + "/" + link;
    }
    return current;
}

}  // namespace

namespace {
constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempSuffixDigits = 12;  // random_hex(6)
}  // namespace

Status write_file_atomic_at(int dir, const std::string& name, std::string_view content, FileMode mode, Flush flush,
                            const std::string& shown) {
    const std::string suffix = std::string(kTempInfix) + random_hex(kTempSuffixDigits / 2);
    const std::string tmp = name + suffix;
    const std::string tmp_shown = shown + suffix;

    struct stat existing{};
    bool exists = ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    // New files are created with their final mode, so no byte is ever readable more widely;
    // the umask applies only where it is asked for.
    mode_t create_mode = mode == FileMode::kKeepOrUmask ? 0644 : 0600;
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd < 0) return path_error("open", tmp_shown, errno);
    mode_t wanted = 0;
    bool set_mode = false;
    if (mode == FileMode::kPrivate) {
        wanted = 0600;
        set_mode = true;
    } else if (exists) {
        wanted = existing.st_mode & 07777;
        set_mode = true;
    }
    auto fail = [&](const char* op, int err) {
        ::close(fd);
        ::unlinkat(dir, tmp.c_str(), 0);
        return path_error(op, tmp_shown, err);
    };
    if (set_mode && ::fchmod(fd, wanted) != 0) return fail("chmod", errno);
    if (int err = write_all(fd, content); err != 0) return fail("write", err);
    if (flush == Flush::kSynced && ::fsync(fd) != 0) return fail("sync", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return path_error("close", tmp_shown, err);
    }
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return path_error("rename", tmp_shown, err);
    }
    if (flush == Flush::kSynced) ::fsync(dir);
    return {};
}

Status write_file_atomic(const std::string& path, std::string_view content, FileMode mode, Flush flush) {
    const std::string target = final_target(path);
    const std::string dir = folder_of(target);
    const std::string name = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    // Read-only, not O_PATH: the folder is flushed through it after the rename.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return path_error("open", target + std::string(kTempInfix), errno);
    Status st = write_file_atomic_at(dfd, name, content, mode, flush, target);
    ::close(dfd);
    return st;
}

void remove_stale_temp_files(const std::string& path) {
    if (path.empty()) return;
    const std::string target = final_target(path);
    const std::string dir = folder_of(target);
    const std::string prefix = target.substr(target.rfind('/') + 1) + std::string(kTempInfix);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() != prefix.size() + kTempSuffixDigits || !name.starts_with(prefix)) continue;
        std::string_view digits = name.substr(prefix.size());
        if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        (void)::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace kw
