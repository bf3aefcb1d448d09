#include "gitutil/untrusted.h"

#include <cstdlib>
#include <set>

#include "base/process.h"

namespace kw::gitutil {

namespace {

// Variable names (the last part of a key, lower case as git prints it) whose value git runs
// as a program, or hands to a shell.
const std::set<std::string, std::less<>>& program_variables() {
    static const std::set<std::string, std::less<>> names = {
        "alternaterefscommand", "askpass", "clean", "cmd", "command", "defaultkeycommand", "driver", "editor",
        "fsmonitor", "gitproxy", "helper", "hookspath", "pager", "process", "program", "receivepack", "smudge",
        "sshcommand", "textconv", "uploadpack",
    };
    return names;
}

}  // namespace

const ConfigPairs& fixed_overrides() {
    static const ConfigPairs pairs = {
        {"core.fsmonitor", "false"},
        // No hook can live below /dev/null, so none of .git/hooks (post-index-change runs on
        // a status that refreshes the index) is ever found.
        {"core.hooksPath", "/dev/null"},
        {"core.pager", "cat"},  // "cat" means no pager to git; it is never started
        {"core.editor", ":"},   // ":" likewise means no editor
        {"sequence.editor", ":"},
        {"core.askPass", ""},
        {"core.sshCommand", ""},
        {"core.gitProxy", ""},
        {"core.alternateRefsCommand", ""},
        {"credential.helper", ""},  // an empty value empties the list of helpers
        {"diff.external", ""},
        {"gpg.program", ""},
        {"gpg.openpgp.program", ""},
        {"gpg.x509.program", ""},
        {"gpg.ssh.program", ""},
        {"gpg.ssh.defaultKeyCommand", ""},
        {"commit.gpgSign", "false"},
        {"tag.gpgSign", "false"},
        {"log.showSignature", "false"},
        // Submodules are repositories with configurations of their own, never listed here.
        {"diff.ignoreSubmodules", "all"},
        {"submodule.recurse", "false"},
        {"status.submoduleSummary", "false"},
        {"protocol.allow", "never"},
        {"gc.auto", "0"},
        {"maintenance.auto", "false"},
    };
    return pairs;
}

ConfigPairs repository_overrides(std::string_view listing) {
    ConfigPairs out;
    std::set<std::string> seen;
    auto add = [&](std::string key, std::string value) {
        if (seen.insert(key).second) out.emplace_back(std::move(key), std::move(value));
    };
    // Entries are "scope\0key\nvalue\0".
    size_t at = 0;
    while (at < listing.size()) {
        size_t scope_end = listing.find('\0', at);
        if (scope_end == std::string_view::npos) break;
        std::string_view scope = listing.substr(at, scope_end - at);
        size_t entry_end = listing.find('\0', scope_end + 1);
        if (entry_end == std::string_view::npos) entry_end = listing.size();
        std::string_view entry = listing.substr(scope_end + 1, entry_end - scope_end - 1);
        at = entry_end + 1;
        if (scope != "local" && scope != "worktree") continue;
        std::string key(entry.substr(0, entry.find('\n')));
        size_t first = key.find('.'), last = key.rfind('.');
        if (first == std::string::npos) continue;
        std::string section = key.substr(0, first), variable = key.substr(last + 1);
        if (section == "filter" && first != last) {
            // A driver the attributes name: without its commands it passes content through.
            std::string driver = key.substr(0, last);
            add(driver + ".clean", "");
            add(driver + ".smudge", "");
            add(driver + ".process", "");
            add(driver + ".required", "false");
        } else if (section == "pager") {
            add(key, "false");
        } else if (program_variables().contains(variable)) {
            add(key, "");
        }
    }
    return out;
}

std::map<std::string, std::string> untrusted_env(const Ctx& ctx, const std::string& root) {
    // Configuration our own environment passes on keeps its places; ours follows it.
    int base = 0;
    if (const char* given = std::getenv("GIT_CONFIG_COUNT")) base = std::max(0, std::atoi(given));
    auto env_of = [base](const ConfigPairs& pairs) {
        std::map<std::string, std::string> env;
        int i = base;
        for (const auto& [key, value] : pairs) {
            env["GIT_CONFIG_KEY_" + std::to_string(i)] = key;
            env["GIT_CONFIG_VALUE_" + std::to_string(i)] = value;
            ++i;
        }
        env["GIT_CONFIG_COUNT"] = std::to_string(i);
        env["GIT_TERMINAL_PROMPT"] = "0";
        return env;
    };

    // Reading the configuration runs nothing; it shows what the repository defines,
    // includes followed.
    process::Options opts;
    opts.dir = root;
    opts.env = env_of(fixed_overrides());
    auto listed = process::run(ctx, "git", {"config", "--null", "--list", "--show-scope"}, opts);
    if (!listed || !listed->success()) return opts.env;
    ConfigPairs pairs = repository_overrides(listed->out);
    // The fixed ones go last, so they win over anything listed.
    pairs.insert(pairs.end(), fixed_overrides().begin(), fixed_overrides().end());
    return env_of(pairs);
}

}  // namespace kw::gitutil
