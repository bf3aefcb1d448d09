#include "hooks/hooks.h"

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace kw::hooks {

Registry Load(const std::string& content) {
    Registry reg;
    auto doc = nlohmann::json::parse(content, nullptr, false);
    if (!doc.is_array()) return reg;
    std::vector<HookConfig> hooks;
    for (const auto& item : doc) {
        // One malformed entry makes the whole file unusable, as a strict decoder would have it.
        if (!item.is_object()) return {};
        HookConfig h;
        auto text = [&](const char* key, std::string* out) {
            auto it = item.find(key);
            if (it == item.end() || it->is_null()) return true;
            if (!it->is_string()) return false;
            *out = it->get<std::string>();
            return true;
        };
        if (!text("event", &h.event) || !text("command", &h.command)) return {};
        if (auto it = item.find("timeout_seconds"); it != item.end() && !it->is_null()) {
            if (!it->is_number_integer()) return {};
            int64_t v = it->get<int64_t>();
            h.timeout_seconds = v > 0 && v < 86400 ? static_cast<int>(v) : (v >= 86400 ? 86400 : 0);
        }
        hooks.push_back(std::move(h));
    }
    for (auto& h : hooks)
        if (!h.event.empty() && !h.command.empty()) reg[h.event].push_back(std::move(h));
    return reg;
}

std::vector<HookResult> Fire(const Ctx& ctx, const Registry* registry, const std::string& event,
                             const std::map<std::string, std::string>& env, const std::string& dir, bool allowed) {
    std::vector<HookResult> results;
    if (!allowed || !registry) return results;
    auto group = registry->find(event);
    if (group == registry->end()) return results;
    for (const auto& h : group->second) {
        auto limit = h.timeout_seconds > 0 ? std::chrono::seconds(h.timeout_seconds) : kDefaultTimeout;
        Ctx bounded = ctx.with_timeout(limit);
        process::Options opts;
        opts.dir = dir;
        opts.env = env;
        opts.max_out = kMaxOutput;
        opts.max_err = kMaxOutput;
        HookResult r{event, h.command, -1, "", ""};
        auto outcome = process::run(bounded, "sh", {"-c", h.command}, opts);
        if (outcome) {
            r.exit_code = outcome->exit_code;
            r.stdout_text = std::move(outcome->out);
            r.stderr_text = std::move(outcome->err);
        } else {
            r.stderr_text = outcome.error().message();
        }
        results.push_back(std::move(r));
    }
    return results;
}

}  // namespace kw::hooks
