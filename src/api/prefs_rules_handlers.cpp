// Editor preferences and the global rules file.

#include <filesystem>

#include "api/server.h"
#include "base/fsutil.h"
#include "base/json_in.h"
#include "base/log.h"

namespace kw::api {

namespace {

// Answers leave out preferences that are not set, as the configuration file does.
void put_if_set(json::Value& v, const char* k, const std::string& x) { if (!x.empty()) v[k] = x; }
void put_if_set(json::Value& v, const char* k, bool x) { if (x) v[k] = true; }
void put_if_set(json::Value& v, const char* k, int x) { if (x != 0) v[k] = x; }
void put_if_set(json::Value& v, const char* k, const std::vector<std::string>& x) { if (!x.empty()) v[k] = x; }

json::Value ui_to_json(const config::UIConfig& u) {
    json::Value v = json::Value::object();
    config::visit_ui_fields(u, [&](const char* key, const auto& member) { put_if_set(v, key, member); });
    return v;
}

Status ui_from_json(const nlohmann::json& doc, config::UIConfig& u) {
    json::ObjectDecoder d(doc, "config.UIConfig");
    config::visit_ui_fields(u, [&](const char* key, auto& member) { d.field(key, &member); });
    return d.status();
}

}  // namespace

void Handlers::GetUIPrefs(net::Request&, net::ResponseWriter& w) {
    config::UIConfig ui;
    if (cfg) {
        std::lock_guard lock(cfgMu);
        ui = cfg->ui;
    }
    writeJSON(w, 200, ui_to_json(ui));
}

void Handlers::SetUIPrefs(net::Request& r, net::ResponseWriter& w) {
    auto doc = json::parse_json_body(r.body);
    if (!doc) return net::reply_error(w, doc.error().message(), 400);
    config::UIConfig ui;  // the whole record: keys left out become zero
    if (Status st = ui_from_json(*doc, ui); !st) return net::reply_error(w, st.error().message(), 400);
    if (!cfg) return net::reply_error(w, "config unavailable", 500);
    {
        std::lock_guard lock(cfgMu);
        cfg->ui = ui;
        save_config_locked("ui prefs");
    }
    writeJSON(w, 200, ui_to_json(ui));
}

void Handlers::GetGlobalRules(net::Request&, net::ResponseWriter& w) {
    std::string content;
    if (std::string path = userGlobalRulesPath(); !path.empty()) {
        if (auto text = read_file(path)) content = std::move(*text);
    }
    writeJSON(w, 200, json::sorted_object({{"content", content}}));
}

void Handlers::SetGlobalRules(net::Request& r, net::ResponseWriter& w) {
    auto doc = json::parse_json_body(r.body);
    if (!doc) return net::reply_error(w, doc.error().message(), 400);
    std::string content;
    json::ObjectDecoder d(*doc, "api.rulesRequest");
    d.field("content", &content);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    std::string path = userGlobalRulesPath();
    if (path.empty()) return net::reply_error(w, "global rules path unavailable", 500);
    std::error_code ec;
    if (auto dir = std::filesystem::path(path).parent_path(); !dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return net::reply_error(w, "mkdir " + std::filesystem::path(path).parent_path().string() + ": " + errno_text(ec.value()), 500);
    if (Status st = write_file_atomic(path, content, FileMode::kKeepOrPrivate); !st)
        return net::reply_error(w, st.error().message(), 500);
    forget_rules_text();
    writeJSON(w, 200, json::sorted_object({{"ok", true}}));
}

}  // namespace kw::api
