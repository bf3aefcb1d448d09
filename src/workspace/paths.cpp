// Opening the folder and judging paths: the text rules, the deny list and where links land.

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include "base/fsutil.h"
#include "base/gotext.h"
#include "base/strings.h"
#include "workspace/fs.h"
#include "workspace/internal.h"

namespace kw::workspace {

namespace {

constexpr int kMaxLinkHops = 40;  // the kernel's own limit before ELOOP

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "/a" + "/" unless the root is "/" itself.
std::string dir_prefix(const std::string& root) { return root == "/" ? root : root + "/"; }

// True when `p` is `root` or lies below it (both clean).
bool inside(std::string_view p, const std::string& root) {
    if (p == root) return true;
    if (root == "/") return !p.empty() && p[0] == '/';
    return p.size() > root.size() && p[root.size()] == '/' && starts_with(p, root);
}

std::string backslashes_to_slashes(std::string s) {
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}


Result<std::string> normalize_in(const std::string& root, const std::string& path) {
    // The checks below read the whole text while system calls stop at the first NUL, so
    // "secret.txt\0" would pass as some other name and then act on secret.txt itself.
    // Every other byte is a legal name byte here (even "Icon\r" exists), so only NUL goes.
    if (path.find('\0') != std::string::npos) return Error("path contains NUL byte");
    std::string p = trim_space(path);
    if (p.empty() || p == ".") return std::string();
    const std::string r = backslashes_to_slashes(root);
    const std::string rp = dir_prefix(r);
    if (p[0] == '/') {
        std::string abs = backslashes_to_slashes(absolute_path(p));
        if (abs == r) return std::string();
        if (starts_with(abs, rp)) return abs.substr(rp.size());
        return Error("path outside workspace");
    }
    p = backslashes_to_slashes(std::move(p));
    if (starts_with(p, rp)) return p.substr(rp.size());
    if (size_t at = p.find(rp); at != std::string::npos) return p.substr(at + rp.size());
    if (p[0] == '/') return p.substr(1);
    return p;
}

// Where an absolute path below the root really lands once links are followed, for as much
// of it as exists; the missing rest is appended as written. Links in the last element are
// followed only with `follow_last`.
Result<std::string> real_location(const FS::Snapshot& s, const std::string& abs, bool follow_last) {
    std::deque<std::string> rest;
    auto push_parts = [&rest](std::string_view text) { detail::push_front_parts(rest, text); };
    push_parts(std::string_view(abs).substr(s.root.size()));

    std::string cur = s.real_root;
    bool exists = true;
    int hops = 0;
    while (!rest.empty()) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            size_t slash = cur.rfind('/');
            cur = slash == 0 || slash == std::string::npos ? "/" : cur.substr(0, slash);
            continue;
        }
        std::string next = dir_prefix(cur) + part;
        if (exists) {
            struct stat st{};
            if (::lstat(next.c_str(), &st) != 0) {
                // The kernel will refuse anything below a missing or unreadable element the
                // same way, so the rest only needs to be judged as text.
                exists = false;
            } else if (S_ISLNK(st.st_mode) && (follow_last || !rest.empty())) {
                if (++hops > kMaxLinkHops) return path_error("stat", abs, ELOOP);
                char buf[PATH_MAX];
                ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
                if (n < 0) return path_error("readlink", next, errno);
                std::string_view target(buf, static_cast<size_t>(n));
                if (!target.empty() && target[0] == '/') cur = "/";
                push_parts(target);
                continue;
            }
        }
        cur = std::move(next);
    }
    return cur;
}

}  // namespace

namespace detail {

std::string abs_of(const FS::Snapshot& s, std::string_view rel) {
    if (rel.empty()) return s.root;
    return dir_prefix(s.root) + std::string(rel);
}

std::string rel_of(const FS::Snapshot& s, const std::string& abs) {
    if (abs == s.root) return "";
    return abs.substr(s.root == "/" ? 1 : s.root.size() + 1);
}

Result<std::string> resolve_in(const FS::Snapshot& s, const std::string& path, bool follow_last) {
    if (s.root.empty()) return Error("workspace not configured");
    auto normalized = normalize_in(s.root, path);
    if (!normalized) return normalized.error();
    const std::string& rel = *normalized;
    if (rel.empty() || rel == ".") return s.root;
    if (rel.find("..") != std::string::npos) return Error("path traversal denied");
    std::string abs = clean_path(dir_prefix(s.root) + rel);
    if (!inside(abs, s.root)) return Error("path outside workspace");
    if (deniedIn(s.deny, rel)) return Error("path denied: " + rel);

    // The text says where the path points; the disk says where it lands.
    auto real = real_location(s, abs, follow_last);
    if (!real) return real.error();
    if (!inside(*real, s.real_root)) return Error("path outside workspace");
    std::string_view real_rel = std::string_view(*real).substr(std::min(real->size(), dir_prefix(s.real_root).size()));
    if (*real != s.real_root && deniedIn(s.deny, real_rel)) return Error("path denied: " + rel);
    return abs;
}

}  // namespace detail

Result<std::unique_ptr<FS>> FS::NewFS(const Config& cfg) {
    auto fs = std::make_unique<FS>();
    if (!cfg.root.empty()) {
        Status st = fs->SetRoot(cfg);
        if (!st) return st.error();
    }
    return fs;
}

Status FS::SetRoot(const Config& cfg) {
    std::unique_lock lock(mu_);
    if (cfg.root.empty()) {
        root_.clear();
        realRoot_.clear();
        maxFileBytes_ = 0;
        deny_.clear();
        generation_.fetch_add(1, std::memory_order_acq_rel);
        return {};
    }
    std::string abs = absolute_path(cfg.root);
    struct stat st{};
    if (::stat(abs.c_str(), &st) != 0) return path_error("stat", abs, errno).wrap("workspace root");
    if (!S_ISDIR(st.st_mode)) return Error("workspace root " + quote(abs) + " is not a directory");
    char real[PATH_MAX];
    if (!::realpath(abs.c_str(), real)) return path_error("realpath", abs, errno).wrap("workspace root");

    root_ = abs;
    realRoot_ = real;
    maxFileBytes_ = cfg.max_file_bytes > 0 ? cfg.max_file_bytes : kDefaultMaxFileBytes;
    deny_ = cfg.deny_paths.empty() ? std::vector<std::string>{".git", "node_modules", ".env"} : cfg.deny_paths;
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

FS::Snapshot FS::snapshot() const {
    std::shared_lock lock(mu_);
    return Snapshot{root_, realRoot_, maxFileBytes_, deny_, generation_.load(std::memory_order_acquire)};
}

bool FS::Enabled() const {
    std::shared_lock lock(mu_);
    return !root_.empty();
}

std::string FS::Root() const {
    std::shared_lock lock(mu_);
    return root_;
}

bool Enabled(const FS* fs) { return fs != nullptr && fs->Enabled(); }
std::string Root(const FS* fs) { return fs != nullptr ? fs->Root() : std::string(); }

Result<std::string> FS::NormalizeRel(const std::string& path) const {
    std::string root = Root();
    if (root.empty()) return Error("workspace not configured");
    return normalize_in(root, path);
}

Result<std::string> FS::Resolve(const std::string& path) const { return detail::resolve_in(snapshot(), path, true); }

bool deniedIn(const std::vector<std::string>& deny, std::string_view path) {
    std::string converted;
    if (path.find('\\') != std::string_view::npos) {
        converted = backslashes_to_slashes(std::string(path));
        path = converted;
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view seg = path.substr(start, slash - start);
        for (const std::string& d : deny) {
            if (starts_with(seg, d)) return true;
        }
        start = slash + 1;
    }
    for (const std::string& d : deny) {
        if (path == d) return true;
        if (path.size() > d.size() && path[d.size()] == '/' && starts_with(path, d)) return true;
        for (size_t at = path.find(d); at != std::string_view::npos; at = path.find(d, at + 1)) {
            if (at > 0 && path[at - 1] == '/' && at + d.size() < path.size() && path[at + d.size()] == '/') return true;
        }
    }
    return false;
}

namespace detail {

void push_front_parts(std::deque<std::string>& rest, std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > start) parts.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

}  // namespace detail

}  // namespace kw::workspace
