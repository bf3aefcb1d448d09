// Running git; see repo.h.

#include "gitutil/repo.h"

#include <charconv>

#include "base/process.h"
#include "base/strings.h"
#include "gitutil/untrusted.h"

namespace kw::gitutil {

namespace {

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find('\n', start);
        if (end == std::string_view::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// At most `n` parts; the last keeps the rest of the text, spaces included.
std::vector<std::string_view> split_n(std::string_view s, char sep, size_t n) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < n) {
        size_t at = s.find(sep);
        if (at == std::string_view::npos) break;
        out.push_back(s.substr(0, at));
        s.remove_prefix(at + 1);
    }
    out.push_back(s);
    return out;
}

// A count that does not parse is 0, never an error.
int count_or_zero(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
}

void read_code(std::string_view xy, FileStatus& f) {
    if (xy.size() != 2) return;
    f.index_code = std::string(1, xy[0]);
    f.work_code = std::string(1, xy[1]);
    f.staged = xy[0] != '.';
    f.unstaged = xy[1] != '.';
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A name that begins with '-' would reach git as an option (`git checkout -f` throws away
// uncommitted work), so such names are refused before git runs.
Result<std::string> branch_name(const std::string& name) {
    std::string n = trim_space(name);
    if (n.empty()) return Error("branch name required");
    if (n.front() == '-') return Error("invalid branch name");
    return n;
}

}  // namespace

json::Value FileStatus::to_json() const {
    json::Value v = json::Value::object();
    v["path"] = path;
    if (!orig_path.empty()) v["orig_path"] = orig_path;
    v["index_code"] = index_code;
    v["work_code"] = work_code;
    v["staged"] = staged;
    v["unstaged"] = unstaged;
    v["untracked"] = untracked;
    return v;
}

json::Value Status::to_json() const {
    json::Value v = json::Value::object();
    v["branch"] = branch;
    v["ahead"] = ahead;
    v["behind"] = behind;
    if (files.empty()) {
        v["files"] = nullptr;
    } else {
        v["files"] = json::Value::array();
        for (const auto& f : files) v["files"].push_back(f.to_json());
    }
    return v;
}

Status ParseStatus(std::string_view out) {
    Status st;
    for (std::string_view line : split_lines(out)) {
        if (line.empty()) continue;
        if (starts_with(line, "# branch.head ")) {
            st.branch = std::string(line.substr(14));
        } else if (starts_with(line, "# branch.ab ")) {
            for (std::string_view word : fields(line.substr(12))) {
                if (word.front() == '+') st.ahead = count_or_zero(word.substr(1));
                if (word.front() == '-') st.behind = count_or_zero(word.substr(1));
            }
        } else if (starts_with(line, "1 ")) {
            auto parts = split_n(line, ' ', 9);
            if (parts.size() < 9) continue;
            FileStatus f;
            read_code(parts[1], f);
            f.path = std::string(parts[8]);
            st.files.push_back(std::move(f));
        } else if (starts_with(line, "2 ")) {
            auto parts = split_n(line, ' ', 10);
            if (parts.size() < 10) continue;
            FileStatus f;
            read_code(parts[1], f);
            auto paths = split_n(parts[9], '\t', 2);
            f.path = std::string(paths[0]);
            if (paths.size() == 2) f.orig_path = std::string(paths[1]);
            st.files.push_back(std::move(f));
        } else if (starts_with(line, "? ")) {
            FileStatus f;
            f.path = std::string(line.substr(2));
            f.work_code.assign(1, '?');  // assigning "?" trips a false -Wrestrict in GCC 12
            f.unstaged = true;
            f.untracked = true;
            st.files.push_back(std::move(f));
        }
    }
    return st;
}

Result<std::string> Repo::run(const Ctx& ctx, const std::vector<std::string>& args) const {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    process::Options opts;
    opts.dir = Root;
    if (!Trusted) opts.env = untrusted_env(ctx, Root);
    auto res = process::run(ctx, "git", args, opts);
    if (!res) return Error("git " + joined + ": " + res.error().message());
    if (res->success()) return std::move(res->out);
    std::string why = trim_space(res->err);
    if (why.empty()) why = res->failure();
    return Error("git " + joined + ": " + why);
}

bool Repo::IsRepo(const Ctx& ctx) const {
    auto out = run(ctx, {"rev-parse", "--is-inside-work-tree"});
    return out && trim_space(*out) == "true";
}

Result<gitutil::Status> Repo::Status(const Ctx& ctx) const {
    auto out = run(ctx, {"status", "--porcelain=v2", "--branch"});
    if (!out) return out.error();
    return ParseStatus(*out);
}

Result<std::string> Repo::Diff(const Ctx& ctx, const std::string& path, bool staged) const {
    std::vector<std::string> args{"diff", "--no-color"};
    // External diffs and text conversions have no configuration that switches them off,
    // only these options.
    if (!Trusted) args.insert(args.end(), {"--no-ext-diff", "--no-textconv"});
    if (staged) args.push_back("--cached");
    args.push_back("--");
    args.push_back(path);
    return run(ctx, args);
}

kw::Status Repo::Unstage(const Ctx& ctx, const std::vector<std::string>& paths) const {
    if (paths.empty()) return {};
    std::vector<std::string> args{"restore", "--staged", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    if (auto out = run(ctx, args); !out) return out.error();
    return {};
}

Result<std::string> Repo::Commit(const Ctx& ctx, const std::string& message) const {
    std::string msg = trim_space(message);
    if (msg.empty()) return Error("commit message required");
    return run(ctx, {"commit", "-m", msg});
}

Result<std::vector<std::string>> Repo::Branches(const Ctx& ctx) const {
    auto out = run(ctx, {"branch", "--format=%(refname:short)"});
    if (!out) return out.error();
    std::vector<std::string> names;
    for (std::string_view line : split_lines(*out)) {
        std::string name = trim_space(line);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

kw::Status Repo::Switch(const Ctx& ctx, const std::string& name) const {
    auto n = branch_name(name);
    if (!n) return n.error();
    // The trailing "--" makes git read the name as a branch only: without it, a name that
    // is also a file's path would restore that file and throw away its changes.
    if (auto out = run(ctx, {"checkout", *n, "--"}); !out) return out.error();
    return {};
}

kw::Status Repo::CreateBranch(const Ctx& ctx, const std::string& name) const {
    auto n = branch_name(name);
    if (!n) return n.error();
    if (auto out = run(ctx, {"checkout", "-b", *n}); !out) return out.error();
    return {};
}

}  // namespace kw::gitutil
