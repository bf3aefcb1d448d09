// The guard between the model's tool calls and the real tools, and the read-only runner
// of delegated subtasks.

#include <set>

#include "agent/internal.h"
#include "base/gotext.h"
#include "base/strings.h"
#include "dispatch/pool.h"
#include "tools/labels.h"
#include "tools/params.h"
#include "tools/registry.h"
#include "workspace/fs.h"

namespace kw::agent {

namespace {

// The agent's own wording: the user reads it in the agent's trace, not under a tool button.
std::string untrusted_for_agent(const std::string& name) {
    return "workspace is not trusted — trust this folder (Settings) before the agent can use " + name +
           ", since it can run arbitrary code";
}

tools::ToolResult proposal(const std::string& output, tools::ProposedChange change) {
    tools::ToolResult r = tools::succeeded(output);
    r.proposed = std::move(change);
    return r;
}

}  // namespace

Result<std::string> PoolInvoker::Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt,
                                        const std::string& provider) {
    auto r = provider == "hybrid" ? pool_.ExecuteHybrid(ctx, model, prompt, nullptr)
                                  : pool_.Execute(ctx, model, prompt, provider);
    if (!r) return r.error();
    return std::move(r->Content);
}

Result<tools::ToolResult> RegistryRunner::Execute(const Ctx& ctx, const std::string& name,
                                                  const tools::Params& params) {
    return reg_.Execute(ctx, name, params);
}

Result<std::string> FSReader::Read(const std::string& path) {
    if (!fs_) return Error("workspace not configured");
    return fs_->Read(path);
}

std::string guardedRunner::current(const std::string& path) const {
    if (!loop_.Reader) return "";
    auto text = loop_.Reader->Read(path);
    return text ? *text : "";
}

Result<tools::ToolResult> guardedRunner::Execute(const Ctx& ctx, const std::string& name,
                                                 const tools::Params& given) {
    if ((tools::needs_trusted_workspace(name) || tools::is_mcp_tool(name)) && !loop_.Trusted)
        return tools::failed(untrusted_for_agent(name));
    // The model names tools, the prompt offered them: whatever it was not offered (an
    // invented name, a registered tool the prompt left out) does not run.
    if (!offered_.contains(name))
        return tools::failed("tool " + quote(name) + " is not available — use one of the tools listed in the prompt");
    // Parameters are whatever the model wrote: only an object (or nothing) is passed on.
    tools::Params params = given.is_object() ? given : tools::Params::object();
    if (name == "shell_exec" && !loop_.Root.empty() && !params.contains("cwd")) params["cwd"] = loop_.Root;
    // The model's path in the form read paths are remembered in; the tools get the same.
    std::string path = normalizePath(tools::string_param(params, "path"));
    if (params.contains("path") && params["path"].is_string()) params["path"] = path;

    if (name == "write_file") {
        std::string content = tools::string_param(params, "content");
        if (trim_space(content).empty()) return tools::failed("content required");
        if (!path.empty() && !read_.contains(path)) return tools::failed("read_file required before write_file on this path");
        if (loop_.Propose) return proposal("proposed write to " + path, {path, "write_file", current(path), content});
        if (!loop_.Reader) return inner_->Execute(ctx, name, params);
        std::string before = current(path);
        auto r = inner_->Execute(ctx, name, params);
        if (r && r->success) r->proposed = tools::ProposedChange{path, "write_file", before, content};
        return r;
    }
    if (name == "apply_patch") {
        std::string old_text = tools::string_param(params, "old");
        std::string new_text = tools::string_param(params, "new");
        auto patched = [&](const std::string& before) {
            std::string after = before;
            size_t at = after.find(old_text);
            if (at != std::string::npos) after.replace(at, old_text.size(), new_text);
            return after;
        };
        if (loop_.Propose) {
            if (path.empty() || old_text.empty()) return tools::failed("path and old required");
            std::string before = current(path);
            if (before.find(old_text) == std::string::npos) return tools::failed("old text not found in file");
            return proposal("proposed patch to " + path, {path, "apply_patch", before, patched(before)});
        }
        if (!loop_.Reader) return inner_->Execute(ctx, name, params);
        std::string before = current(path);
        auto r = inner_->Execute(ctx, name, params);
        if (r && r->success && !old_text.empty() && before.find(old_text) != std::string::npos)
            r->proposed = tools::ProposedChange{path, "apply_patch", before, patched(before)};
        return r;
    }
    auto r = inner_->Execute(ctx, name, params);
    if (name == "read_file" && r && r->success && !path.empty()) read_.insert(path);
    return r;
}

Result<tools::ToolResult> readOnlyToolRunner::Execute(const Ctx& ctx, const std::string& name,
                                                      const tools::Params& params) {
    static const std::set<std::string> allowed = {"read_file", "grep_workspace", "list_dir", "memory_search",
                                                  "web_search", "fetch_url", "calculator", "echo"};
    if (!allowed.contains(name))
        return tools::failed(name + " is not available inside a delegated subtask (read-only tools only)");
    return inner_->Execute(ctx, name, params);
}

}  // namespace kw::agent
