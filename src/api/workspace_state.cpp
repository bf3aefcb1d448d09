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
    std::string global = userGlobalRulesText(), local = workspaceRulesText();
    if (!global.empty() && !local.empty()) return global + "\n\n" + local;
    return global.empty() ? local : global;
}

}  // namespace kw::api
