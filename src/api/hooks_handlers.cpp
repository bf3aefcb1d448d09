// Workspace hooks fired by the file endpoints. The hooks file is read on every event, so
// edits to it count at once; the run itself is left to the background runner, and a save
// never waits for it.

#include "api/server.h"
#include "base/log.h"
#include "base/strings.h"
#include "hooks/runner.h"
#include "workspace/fs.h"

namespace kw::api {

namespace {
constexpr const char* kHooksFile = ".kilnworth/hooks.json";
}

void Handlers::log_hook_results(const std::vector<hooks::HookResult>& results) {
    for (const auto& r : results)
        if (r.exit_code != 0)
            log::printf("hooks: {} ({}) exited {}: {}", r.event, r.command, r.exit_code, trim_space(r.stderr_text));
}

void Handlers::fireHook(const std::string& event, const std::map<std::string, std::string>& env) {
    if (!hookRunner || !workspace::Enabled(wsFS)) return;
    auto content = wsFS->Read(kHooksFile);
    if (!content) return;
    hooks::Job job;
    job.registry = hooks::Load(*content);
    if (!job.registry.contains(event)) return;
    job.dir = workspace::Root(wsFS);
    // A hook is a command from the workspace's own files: only a folder the user trusts may
    // run one.
    job.allowed = isTrusted(job.dir);
    if (!job.allowed) return;
    job.event = event;
    job.env = env;
    hookRunner->Submit(std::move(job));
}

}  // namespace kw::api
