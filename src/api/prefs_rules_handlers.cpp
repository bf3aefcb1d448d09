// Editor preferences and the global rules file.

#include <filesystem>

#include "api/server.h"
#include "base/fsutil.h"
#include "base/json_in.h"
#include "base/log.h"

namespace kw::api {

namespace {

json::Value ui_to_json(const config::UIConfig& u) {
    json::Value v = json::Value::object();
    auto s = [&](const char* k, const std::string& x) { if (!x.empty()) v[k] = x; };
    auto b = [&](const char* k, bool x) { if (x) v[k] = true; };
    auto i = [&](const char* k, int x) { if (x != 0) v[k] = x; };
    auto l = [&](const char* k, const std::vector<std::string>& x) { if (!x.empty()) v[k] = x; };
    s("word_wrap", u.word_wrap);
    b("minimap", u.minimap);
    i("font_size", u.font_size);
    b("auto_save", u.auto_save);
    b("format_on_save", u.format_on_save);
    b("ligatures", u.ligatures);
    b("render_whitespace", u.render_whitespace);
    b("sticky_scroll", u.sticky_scroll);
    s("multi_cursor_modifier", u.multi_cursor_modifier);
    l("completion_disabled_langs", u.completion_disabled_langs);
    s("theme", u.theme);
    s("default_provider", u.default_provider);
    s("default_model", u.default_model);
    b("draft_mode", u.draft_mode);
    b("centered_layout", u.centered_layout);
    b("sidebar_hidden", u.sidebar_hidden);
    b("status_bar_hidden", u.status_bar_hidden);
    i("terminal_scrollback", u.terminal_scrollback);
    s("terminal_shell", u.terminal_shell);
    b("render_control_chars_disabled", u.render_control_chars_disabled);
    l("completion_excluded_paths", u.completion_excluded_paths);
    i("ui_zoom_percent", u.ui_zoom_percent);
    return v;
}

Status ui_from_json(const nlohmann::json& doc, config::UIConfig& u) {
    json::ObjectDecoder d(doc, "config.UIConfig");
    d.field("word_wrap", &u.word_wrap)
        .field("minimap", &u.minimap)
        .field("font_size", &u.font_size)
        .field("auto_save", &u.auto_save)
        .field("format_on_save", &u.format_on_save)
        .field("ligatures", &u.ligatures)
        .field("render_whitespace", &u.render_whitespace)
        .field("sticky_scroll", &u.sticky_scroll)
        .field("multi_cursor_modifier", &u.multi_cursor_modifier)
        .field("completion_disabled_langs", &u.completion_disabled_langs)
        .field("theme", &u.theme)
        .field("default_provider", &u.default_provider)
        .field("default_model", &u.default_model)
        .field("draft_mode", &u.draft_mode)
        .field("centered_layout", &u.centered_layout)
        .field("sidebar_hidden", &u.sidebar_hidden)
        .field("status_bar_hidden", &u.status_bar_hidden)
        .field("terminal_scrollback", &u.terminal_scrollback)
        .field("terminal_shell", &u.terminal_shell)
        .field("render_control_chars_disabled", &u.render_control_chars_disabled)
        .field("completion_excluded_paths", &u.completion_excluded_paths)
        .field("ui_zoom_percent", &u.ui_zoom_percent);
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
        saveConfigLocked("ui prefs");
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
    if (Status st = write_file_atomic(path, content, 0644); !st) return net::reply_error(w, st.error().message(), 500);
    writeJSON(w, 200, json::sorted_object({{"ok", true}}));
}

}  // namespace kw::api
