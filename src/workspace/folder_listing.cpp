/*
 * Lists the sub-folders of one folder by walking down from an open root descriptor instead of
 * trusting the path text. ListFolders picks the root that holds the path, opens it, and opens the
 * wanted folder relative to it through open_beneath. Entries whose type is a link or unknown go
 * through the same open_beneath call, so one containment rule decides both what can be entered and
 * what is shown. Failures pass through one helper that sets the fault kind along with the error
 * text.
 */
#include "workspace/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fsutil.h"
#include "base/gotext.h"

namespace kw::workspace {

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The character after the prefix must be '/', so /home/ab is not beneath /home/a. Root "/" is
// answered first because it already ends in the separator.
bool beneath(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::string real_path(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Opens `rel` below the open folder `root_fd` without ever leaving it, links included:
// the kernel refuses (EXDEV) a link or ".." that points out. Kernels before 5.6 lack
// openat2; there the real path of the result is checked against the root's instead.
int open_beneath(int root_fd, const std::string& root_real, const std::string& root, const std::string& rel,
                 int flags) {
    // openat2 rejects an empty path, so the root itself is reopened as ".".
    if (rel.empty()) return ::openat(root_fd, ".", flags | O_CLOEXEC);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    // Only a missing system call leads to the fallback; EXDEV and other refusals are final
    // answers.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    std::string real = real_path(root + "/" + rel);
    if (real.empty()) return -1;  // errno from realpath
    if (!beneath(real, root_real)) {
        errno = EXDEV;
        return -1;
    }
    return ::open(real.c_str(), flags | O_CLOEXEC);
}

}  // namespace

Result<FolderListing> ListFolders(const std::vector<std::string>& roots, const std::string& path,
                                  const FolderListingOptions& opts, FolderListingFault* fault) {
    FolderListingFault ignored;
    FolderListingFault& why = fault ? *fault : ignored;
    why = FolderListingFault::kNone;
    auto fail = [&](FolderListingFault f, std::string text) {
        why = f;
        return Error(std::move(text));
    };
    if (path.empty() || path[0] != '/') return fail(FolderListingFault::kBadPath, "path must be absolute");
    const std::string want = clean_path(path);

    // The deepest root that holds the path: listing stays beneath it.
    std::string root;
    // The longest match wins: with roots /home/a and /home/a/src, /home/a/src/x is held to
    // /home/a/src, and a link from there into /home/a is refused.
    for (const auto& r : roots) {
        if (r.empty() || r[0] != '/') continue;
        std::string c = clean_path(r);
        if (beneath(want, c) && c.size() > root.size()) root = c;
    }
    const std::string outside = quote(want) + " is outside the folders that can be browsed (the home folder and "
                                "folders opened before)";
    if (root.empty()) return fail(FolderListingFault::kOutside, outside);

    Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.fd < 0) {
        int err = errno;
        return fail(err == ENOENT || err == ENOTDIR ? FolderListingFault::kNotFound : FolderListingFault::kOther,
                    path_error("open", root, err).message());
    }
    const std::string root_real = real_path(root);
    // Root "/" has no further separator to skip: /etc gives "etc", while /home/a/src under /home/a
    // is cut at 8 and gives "src".
    std::string rel = want == root ? "" : want.substr(root == "/" ? 1 : root.size() + 1);

    Fd dir_fd(open_beneath(root_fd.fd, root_real, root, rel, O_RDONLY | O_DIRECTORY));
    if (dir_fd.fd < 0) {
        int err = errno;
        if (err == EXDEV || err == ELOOP) return fail(FolderListingFault::kOutside, outside);
        auto f = err == ENOENT || err == ENOTDIR ? FolderListingFault::kNotFound : FolderListingFault::kOther;
        return fail(f, path_error("open", want, err).message());
    }
    // closedir closes the descriptor it was given, so the stream gets a duplicate and dir_fd still
    // closes its own.
    int list_fd = ::dup(dir_fd.fd);
    DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (!d) {
        int err = errno;
        if (list_fd >= 0) ::close(list_fd);
        return fail(FolderListingFault::kOther, path_error("open", want, err).message());
    }

    FolderListing out;
    out.path = want;
    // /home/a/src gives /home/a; for /etc the last slash is at 0, and the minimum length of 1
    // keeps "/".
    if (want != root) out.parent = want.substr(0, std::max<size_t>(want.rfind('/'), 1));
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name[0] == '.' && !opts.hidden) continue;
        bool folder = e->d_type == DT_DIR;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            // A link counts when it reaches a folder without leaving the root.
            std::string child = rel.empty() ? name : rel + "/" + name;
            // Probing from the root rather than the listed folder lets a link such as ../docs
            // count while it stays beneath the root. O_DIRECTORY makes anything but a folder fail.
            Fd probe(open_beneath(root_fd.fd, root_real, root, child, O_PATH | O_DIRECTORY));
            folder = probe.fd >= 0;
        }
        if (folder) out.folders.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(out.folders.begin(), out.folders.end());
    // Cutting after the sort keeps the first names in byte order, not whichever ones readdir
    // returned first.
    if (out.folders.size() > opts.limit) {
        out.folders.resize(opts.limit);
        out.truncated = true;
    }
    return out;
}

}  // namespace kw::workspace
