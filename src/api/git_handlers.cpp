// Git on the open folder: status, diffs, staging, commits and branches, each request
// running its own git process in the folder, bounded by the request's 15-second limit.

#include <optional>

#include "api/server.h"
#include "base/json_in.h"
#include "base/strings.h"
#include "gitutil/repo.h"
#include "workspace/fs.h"

namespace kw::api {

namespace {

constexpr const char* kUntrustedCommit =
    "workspace is not trusted — trust this folder (Settings) before committing, since commit can run git hooks";
constexpr const char* kUntrustedSwitch =
    "workspace is not trusted — trust this folder (Settings) before switching branches, since checkout can run git "
    "hooks";
constexpr const char* kUntrustedBranch =
    "workspace is not trusted — trust this folder (Settings) before creating a branch, since checkout can run git hooks";

// The body's `paths`, each made a workspace path; answers 400 on the first that fails.
std::optional<std::vector<std::string>> body_paths(net::Request& r, net::ResponseWriter& w, workspace::FS* fs) {
    auto body = body_or_400(r, w);
    if (!body) return std::nullopt;
    std::vector<std::string> paths;
    json::ObjectDecoder d(*body, "api.gitPathsRequest");
    d.field("paths", &paths);
    if (!d.status()) {
        net::reply_error(w, d.status().error().message(), 400);
        return std::nullopt;
    }
    std::vector<std::string> rel;
    for (const auto& p : paths) {
        auto n = fs->NormalizeRel(p);
        if (!n) {
            net::reply_error(w, n.error().message(), 400);
            return std::nullopt;
        }
        rel.push_back(std::move(*n));
    }
    return rel;
}

// The body's `branch` as sent; answers 400 when the body does not decode.
std::optional<std::string> body_branch(net::Request& r, net::ResponseWriter& w) {
    auto body = body_or_400(r, w);
    if (!body) return std::nullopt;
    std::string branch;
    json::ObjectDecoder d(*body, "api.gitBranchRequest");
    d.field("branch", &branch);
    if (!d.status()) {
        net::reply_error(w, d.status().error().message(), 400);
        return std::nullopt;
    }
    return branch;
}

// An untrusted folder's git runs none of the folder's own programs.
gitutil::Repo open_repo(Handlers& h) {
    std::string root = workspace::Root(h.wsFS);
    return gitutil::Repo::Open(root, h.isTrusted(root));
}

}  // namespace

void Handlers::GitStatus(net::Request& r, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    Ctx ctx = timeoutCtx(r);
    auto repo = open_repo(*this);
    if (!repo.IsRepo(ctx)) return writeJSON(w, 200, json::sorted_object({{"in_repo", false}}));
    auto st = repo.Status(ctx);
    if (!st) return net::reply_error(w, st.error().message(), 502);
    writeJSON(w, 200, json::sorted_object({{"in_repo", true}, {"status", st->to_json()}}));
}

void Handlers::GitDiff(net::Request& r, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    std::string path = r.query("path");
    if (path.empty()) return net::reply_error(w, "path required", 400);
    auto rel = wsFS->NormalizeRel(path);
    if (!rel) return net::reply_error(w, rel.error().message(), 400);
    std::string staged = r.query("staged");
    Ctx ctx = timeoutCtx(r);
    auto diff = open_repo(*this).Diff(ctx, *rel, staged == "1" || staged == "true");
    if (!diff) return net::reply_error(w, diff.error().message(), 502);
    writeJSON(w, 200, json::sorted_object({{"diff", *diff}, {"path", *rel}}));
}

void Handlers::GitStage(net::Request& r, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    auto paths = body_paths(r, w, wsFS);
    if (!paths) return;
    if (!paths->empty()) {
        std::vector<std::string> args{"add", "--"};
        args.insert(args.end(), paths->begin(), paths->end());
        Ctx ctx = timeoutCtx(r);
        if (auto out = open_repo(*this).run(ctx, args); !out) return net::reply_error(w, out.error().message(), 502);
    }
    writeJSON(w, 200, json::sorted_object({{"status", "ok"}}));
}

void Handlers::GitUnstage(net::Request& r, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    auto paths = body_paths(r, w, wsFS);
    if (!paths) return;
    Ctx ctx = timeoutCtx(r);
    if (kw::Status st = open_repo(*this).Unstage(ctx, *paths); !st)
        return net::reply_error(w, st.error().message(), 502);
    writeJSON(w, 200, json::sorted_object({{"status", "ok"}}));
}

void Handlers::GitCommit(net::Request& r, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    // Commit hooks are code from the repository: an untrusted folder is refused before
    // anything of the request is looked at.
    if (!isTrusted(workspace::Root(wsFS))) return net::reply_error(w, kUntrustedCommit, 403);
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string message;
    json::ObjectDecoder d(*body, "api.gitCommitRequest");
    d.field("message", &message);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    Ctx ctx = timeoutCtx(r);
    auto out = open_repo(*this).Commit(ctx, message);
    if (!out) return net::reply_error(w, out.error().message(), 502);
    writeJSON(w, 200, json::sorted_object({{"output", trim_space(*out)}, {"status", "ok"}}));
}

void Handlers::GitBranches(net::Request& r, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    Ctx ctx = timeoutCtx(r);
    auto names = open_repo(*this).Branches(ctx);
    if (!names) return net::reply_error(w, names.error().message(), 502);
    json::Value list = names->empty() ? json::Value(nullptr) : json::Value(*names);
    writeJSON(w, 200, json::sorted_object({{"branches", list}}));
}

void Handlers::GitSwitch(net::Request& r, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    if (!isTrusted(workspace::Root(wsFS))) return net::reply_error(w, kUntrustedSwitch, 403);
    auto branch = body_branch(r, w);
    if (!branch) return;
    Ctx ctx = timeoutCtx(r);
    if (kw::Status st = open_repo(*this).Switch(ctx, *branch); !st) return net::reply_error(w, st.error().message(), 502);
    writeJSON(w, 200, json::sorted_object({{"branch", *branch}, {"status", "ok"}}));
}

void Handlers::GitCreateBranch(net::Request& r, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    if (!isTrusted(workspace::Root(wsFS))) return net::reply_error(w, kUntrustedBranch, 403);
    auto branch = body_branch(r, w);
    if (!branch) return;
    Ctx ctx = timeoutCtx(r);
    if (kw::Status st = open_repo(*this).CreateBranch(ctx, *branch); !st)
        return net::reply_error(w, st.error().message(), 502);
    writeJSON(w, 200, json::sorted_object({{"branch", *branch}, {"status", "ok"}}));
}

}  // namespace kw::api
