#pragma once
// Git in a folder that is not trusted: every program that the repository's configuration or
// attributes could name (fsmonitor, hooks, filter, diff and merge drivers, pagers, editors,
// credential helpers, ssh, gpg, askpass, and whatever an include brings in) is switched off
// by configuration given on the environment, which outranks every file git reads.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"

namespace kw::gitutil {

using ConfigPairs = std::vector<std::pair<std::string, std::string>>;

// Overrides for the keys that `git config --null --list --show-scope` printed (`listing`),
// for those set by the repository itself (local and worktree scope, includes reached from
// them too): its filter, diff and merge drivers and any other program it names. The user's
// own settings (system, global, command line) are left alone.
ConfigPairs repository_overrides(std::string_view listing);

// Overrides that hold whatever the files say.
const ConfigPairs& fixed_overrides();

// The environment for a git run in `root`: the overrides above, appended to any
// configuration our own environment already passes (GIT_CONFIG_COUNT and its keys).
std::map<std::string, std::string> untrusted_env(const Ctx& ctx, const std::string& root);

}  // namespace kw::gitutil
