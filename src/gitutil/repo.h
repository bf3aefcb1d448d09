#pragma once
// Git on a folder, through the real `git` program: every operation runs one git command in
// the folder and reads its text output. Nothing is cached; a Repo is made per request. In a
// folder that is not trusted, no program that the repository names runs (untrusted.h).

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json_out.h"

namespace kw::gitutil {

struct FileStatus {
    std::string path;       // as git prints it, quoting and all
    std::string orig_path;  // former path of a rename or copy
    std::string index_code;
    std::string work_code;
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;

    // {"path", "orig_path" (when set), "index_code", "work_code", "staged", "unstaged", "untracked"}
    json::Value to_json() const;
};

struct Status {
    std::string branch;
    int ahead = 0;
    int behind = 0;
    std::vector<FileStatus> files;

    // {"branch", "ahead", "behind", "files" (null when there are none)}
    json::Value to_json() const;
};

// Reads the output of `git status --porcelain=v2 --branch`.
Status ParseStatus(std::string_view out);

class Repo {
public:
    // `trusted` false: the folder's own programs stay off (see gitutil/untrusted.h).
    static Repo Open(std::string root, bool trusted = true) { return Repo{std::move(root), trusted}; }

    std::string Root;
    bool Trusted = true;

    // Runs git with `args` in Root; the standard output on success, otherwise
    // "git <args>: <trimmed standard error, or the process error when that is empty>".
    Result<std::string> run(const Ctx& ctx, const std::vector<std::string>& args) const;

    bool IsRepo(const Ctx& ctx) const;
    Result<gitutil::Status> Status(const Ctx& ctx) const;
    Result<std::string> Diff(const Ctx& ctx, const std::string& path, bool staged) const;
    kw::Status Unstage(const Ctx& ctx, const std::vector<std::string>& paths) const;
    // Git's standard output.
    Result<std::string> Commit(const Ctx& ctx, const std::string& message) const;
    Result<std::vector<std::string>> Branches(const Ctx& ctx) const;
    kw::Status Switch(const Ctx& ctx, const std::string& name) const;
    kw::Status CreateBranch(const Ctx& ctx, const std::string& name) const;
};

}  // namespace kw::gitutil
