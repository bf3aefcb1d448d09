// The workspace state shared by the handlers: trust, the recent list, and the rules texts
// put in front of chat and agent prompts.

#include <algorithm>
#include <filesystem>

#include "api/server.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "workspace/fs.h"

namespace kw::api {

namespace {
constexpr size_t kRulesBytes = 6000;
// Rules files edited outside the API show up within this long.
constexpr auto kRulesFresh = std::chrono::seconds(1);
const char* const kRulesCandidates[] = {".kilnworth/rules.md", ".kilnworth/rules", ".cursorrules"};
}  // namespace

bool Handlers::isTrusted(const std::string& path) {
    if (!cfg || path.empty()) return false;
    std::lock_guard lock(cfgMu);
    const auto& t = cfg->workspace.trusted;
    return std::find(t.begin(), t.end(), path) != t.end();
}

std::vector<std::string> Handlers::recentList() {
    if (!cfg) return {};
    std::lock_guard lock(cfgMu);
    return cfg->workspace.recent;
}

std::string Handlers::workspaceRulesFile() {
    if (!workspace::Enabled(wsFS)) return "";
    for (const char* candidate : kRulesCandidates) {
        auto text = wsFS->Read(candidate);
        if (text && !text->empty()) return candidate;
    }
    return "";
}

std::string Handlers::workspaceRulesText() {
    std::string file = workspaceRulesFile();
    if (file.empty()) return "";
    auto text = wsFS->Read(file);
    if (!text) return "";
    return trim_space(std::string_view(*text).substr(0, kRulesBytes));
}

std::string Handlers::userGlobalRulesPath() const {
    if (secretsPath.empty()) return "";
    std::filesystem::path dir = std::filesystem::path(secretsPath).parent_path();
    return (dir.empty() ? std::filesystem::path("rules.md") : dir / "rules.md").string();
}

std::string Handlers::userGlobalRulesText() const {
    std::string path = userGlobalRulesPath();
    if (path.empty()) return "";
    auto text = read_file(path);
    if (!text) return "";
    return trim_space(std::string_view(*text).substr(0, kRulesBytes));
}

std::string Handlers::fullRulesText() {
    auto now = Clock::now();
    {
        std::lock_guard lock(rules_cache_.mu);
        if (rules_cache_.valid && now - rules_cache_.read_at < kRulesFresh) return rules_cache_.text;
    }
    // A folder's own rules are instructions written by whoever made the folder: they reach
    // prompts once the user trusts it, as its hooks and commands do.
    std::string global = userGlobalRulesText();
    std::string local = isTrusted(workspace::Root(wsFS)) ? workspaceRulesText() : "";
    std::string text = !global.empty() && !local.empty() ? global + "\n\n" + local : global.empty() ? local : global;
    std::lock_guard lock(rules_cache_.mu);
    rules_cache_.valid = true;
    rules_cache_.read_at = now;
    rules_cache_.text = text;
    return text;
}

void Handlers::forget_rules_text() {
    std::lock_guard lock(rules_cache_.mu);
    rules_cache_.valid = false;
}

}  // namespace kw::api
