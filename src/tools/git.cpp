// git_commit: commits what is staged in the open workspace.

#include "base/strings.h"
#include "gitutil/repo.h"
#include "tools/builtins.h"
#include "tools/params.h"

namespace kw::tools {

void RegisterGitTools(Registry& reg, std::function<std::string()> root) {
    reg.Register("git_commit", "Commit currently staged changes. Params: message (string)",
                 [root = std::move(root)](const Ctx& ctx, const Params& p) -> Result<ToolResult> {
                     std::string message = string_param(p, "message");
                     // The trimmed copy serves only this test; the commit gets the message as it
                     // was given.
                     if (trim_space(message).empty()) return failed("missing 'message' parameter");
                     // Asked on each call, so switching workspaces needs no new registration. An
                     // empty function would throw when called, so it counts as no open workspace,
                     // just like an empty path.
                     std::string dir = root ? root() : std::string();
                     if (dir.empty()) return failed("no workspace open");
                     auto out = gitutil::Repo::Open(dir).Commit(ctx, message);
                     if (!out) return failed(out.error().message());
                     return succeeded(trim_space(*out));
                 });
}

}  // namespace kw::tools
