#pragma once
// Workspace hooks: shell commands a workspace declares in `.kilnworth/hooks.json` to run
// when something happens in it (a file saved). They come from the workspace's own files, so
// callers let them run only in trusted workspaces.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/ctx.h"

namespace kw::hooks {

inline constexpr auto kDefaultTimeout = std::chrono::seconds(10);
// Standard output and error kept of one hook run, each; the rest is read and dropped.
inline constexpr size_t kMaxOutput = 16 * 1024;

struct HookConfig {
    std::string event;
    std::string command;
    int timeout_seconds = 0;  // <= 0: kDefaultTimeout
};

// The hooks by event name, each group in file order.
using Registry = std::map<std::string, std::vector<HookConfig>>;

struct HookResult {
    std::string event;
    std::string command;
    int exit_code = 0;  // the exit status; -1 when killed by a signal or not started
    std::string stdout_text;
    std::string stderr_text;
};

// The hooks of a hooks.json text. Empty or malformed text gives no hooks; entries without
// an event or a command are skipped.
Registry Load(const std::string& content);

// Runs the event's hooks one after the other with `sh -c` in `dir`, each in a process group
// of its own that is killed and reaped at the hook's time limit or when `ctx` ends. `env`
// is added to this process's environment. Nothing runs unless `allowed`.
std::vector<HookResult> Fire(const Ctx& ctx, const Registry* registry, const std::string& event,
                             const std::map<std::string, std::string>& env, const std::string& dir, bool allowed);

}  // namespace kw::hooks
