// The open folder over HTTP: opening, closing and trusting it, and its files.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "api/server.h"
#include "base/gotext.h"
#include "base/json_in.h"
#include "base/log.h"
#include "base/strings.h"
#include "memory/vector_store.h"
#include "workspace/fs.h"

namespace kw::api {

namespace {

constexpr int kRecentMax = 10;
constexpr const char* kRulesAwaitTrust = "project rules apply once this folder is trusted";

json::Value strings_or_null(const std::vector<std::string>& v) { return v.empty() ? json::Value(nullptr) : json::Value(v); }

template <typename T>
json::Value list_or_null(const std::vector<T>& items) {
    if (items.empty()) return nullptr;
    json::Value out = json::Value::array();
    for (const auto& i : items) out.push_back(i.to_json());
    return out;
}

// Go's filepath.Abs: relative paths are joined to the working folder, then cleaned.
Result<std::string> absolute(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return Error(ec.message());
    std::string s = abs.lexically_normal().string();
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool Handlers::workspaceDisabled(net::ResponseWriter& w) {
    if (workspace::Enabled(wsFS)) return false;
    writeJSON(w, 503, json::sorted_object({{"error", "workspace not configured — set workspace.root in config.yaml"}}));
    return true;
}

void Handlers::save_config_locked(const char* what) {
    if (Status st = config::Save("", *cfg); !st) log::printf("{}: save config: {}", what, st.error().message());
}

json::Value Handlers::workspace_info() {
    json::Value v = json::Value::object();
    std::string root = workspace::Root(wsFS);
    bool open = workspace::Enabled(wsFS);
    auto recent = recentList();
    v["enabled"] = open;
    if (open) v["root"] = root;
    v["trusted"] = open && isTrusted(root);
    if (!recent.empty()) v["recent"] = recent;
    v["has_rules"] = open && !workspaceRulesText().empty();
    v["global_rules_active"] = !userGlobalRulesText().empty();
    if (open) {
        if (std::string file = workspaceRulesFile(); !file.empty()) {
            v["project_rules_file"] = file;
            if (!isTrusted(root)) v["project_rules_note"] = kRulesAwaitTrust;
        }
    }
    return v;
}

void Handlers::WorkspaceInfoHandler(net::Request&, net::ResponseWriter& w) { writeJSON(w, 200, workspace_info()); }

void Handlers::WorkspaceSetRoot(net::Request& r, net::ResponseWriter& w) {
    forget_rules_text();
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string path;
    bool trust = false;
    json::ObjectDecoder d(*body, "api.rootRequest");
    d.field("path", &path).field("trust", &trust);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    path = trim_space(path);
    if (path.empty()) return net::reply_error(w, "path required", 400);
    auto abs = absolute(path);
    if (!abs) return net::reply_error(w, abs.error().message(), 400);
    if (!is_directory(*abs)) return net::reply_error(w, quote(*abs) + " is not a directory", 400);
    if (!wsFS) return net::reply_error(w, "workspace subsystem unavailable", 500);

    workspace::Config wc;
    wc.root = *abs;
    if (cfg) {
        std::lock_guard lock(cfgMu);
        wc.max_file_bytes = cfg->workspace.max_file_bytes;
        wc.deny_paths = cfg->workspace.deny_paths;
    }
    if (Status st = wsFS->SetRoot(wc); !st) return net::reply_error(w, st.error().message(), 400);
    if (cfg) {
        std::lock_guard lock(cfgMu);
        auto& ws = cfg->workspace;
        ws.root = *abs;
        std::vector<std::string> recent{*abs};
        for (const auto& p : ws.recent)
            if (p != *abs && static_cast<int>(recent.size()) < kRecentMax) recent.push_back(p);
        ws.recent = std::move(recent);
        if (trust && std::find(ws.trusted.begin(), ws.trusted.end(), *abs) == ws.trusted.end()) ws.trusted.push_back(*abs);
        save_config_locked("workspace");
    }
    syncLSPWorkspace();
    writeJSON(w, 200, workspace_info());
}

void Handlers::WorkspaceClose(net::Request&, net::ResponseWriter& w) {
    forget_rules_text();
    if (!wsFS) return net::reply_error(w, "workspace subsystem unavailable", 500);
    (void)wsFS->SetRoot(workspace::Config{});  // no root: nothing to check, cannot fail
    if (cfg) {
        std::lock_guard lock(cfgMu);
        cfg->workspace.root.clear();
        save_config_locked("workspace");
    }
    syncLSPWorkspace();
    writeJSON(w, 200, workspace_info());  // closed: only the recent list and the global rules flag
}

void Handlers::WorkspaceTrust(net::Request& r, net::ResponseWriter& w) {
    forget_rules_text();  // the folder's rules come and go with its trust
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string path;
    bool trust = false;
    json::ObjectDecoder d(*body, "api.trustRequest");
    d.field("path", &path).field("trust", &trust);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    path = trim_space(path);
    if (path.empty()) path = workspace::Root(wsFS);
    if (path.empty()) return net::reply_error(w, "path required", 400);
    auto abs = absolute(path);
    if (!abs) return net::reply_error(w, abs.error().message(), 400);
    if (!cfg) return net::reply_error(w, "config unavailable", 500);
    {
        std::lock_guard lock(cfgMu);
        auto& t = cfg->workspace.trusted;
        if (trust) {
            if (std::find(t.begin(), t.end(), *abs) == t.end()) t.push_back(*abs);
        } else {
            std::erase(t, *abs);
        }
        save_config_locked("workspace");
    }
    syncLSPWorkspace();
    writeJSON(w, 200, json::sorted_object({{"path", *abs}, {"trusted", isTrusted(*abs)}}));
}

void Handlers::WorkspaceRecent(net::Request&, net::ResponseWriter& w) {
    if (!cfg) {
        writeJSON(w, 200, json::sorted_object({{"recent", json::Value::array()}, {"trusted", json::Value::array()}}));
        return;
    }
    std::vector<std::string> recent, trusted;
    {
        std::lock_guard lock(cfgMu);
        recent = cfg->workspace.recent;
        trusted = cfg->workspace.trusted;
    }
    writeJSON(w, 200, json::sorted_object({{"recent", strings_or_null(recent)}, {"trusted", strings_or_null(trusted)}}));
}

void Handlers::WorkspaceTree(net::Request& r, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    auto entries = wsFS->Tree(r.query("path"));
    if (!entries) return net::reply_error(w, entries.error().message(), 400);
    writeJSON(w, 200, json::sorted_object({{"entries", list_or_null(*entries)}}));
}

void Handlers::WorkspaceReadFile(net::Request& r, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    std::string path = r.query("path");
    if (path.empty()) return net::reply_error(w, "path required", 400);
    auto content = wsFS->Read(path);
    if (!content) return net::reply_error(w, content.error().message(), 400);
    writeJSON(w, 200, json::sorted_object({{"content", *content}, {"path", path}}));
}

void Handlers::WorkspaceFileModTime(net::Request& r, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    std::string path = r.query("path");
    if (path.empty()) return net::reply_error(w, "path required", 400);
    auto t = wsFS->ModTime(path);
    if (!t) return net::reply_error(w, t.error().message(), 404);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
    writeJSON(w, 200, json::sorted_object({{"mtime", ms}, {"path", path}}));
}

void Handlers::WorkspaceWriteFile(net::Request& r, net::ResponseWriter& w) {
    forget_rules_text();
    if (workspaceDisabled(w)) return;
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string path, content;
    json::ObjectDecoder d(*body, "api.writeRequest");
    d.field("path", &path).field("content", &content);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    if (path.empty()) return net::reply_error(w, "path required", 400);
    if (Status st = wsFS->Write(path, content); !st) return net::reply_error(w, st.error().message(), 400);
    sync_lsp_file(r.ctx, path);
    fireHook("on_file_save", {{"FILE_PATH", path}});
    writeJSON(w, 200, json::sorted_object({{"path", path}, {"status", "ok"}}));
}

void Handlers::WorkspaceCreate(net::Request& r, net::ResponseWriter& w) {
    forget_rules_text();
    if (workspaceDisabled(w)) return;
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string path;
    bool is_dir = false;
    json::ObjectDecoder d(*body, "api.createRequest");
    d.field("path", &path).field("is_dir", &is_dir);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    if (path.empty()) return net::reply_error(w, "path required", 400);
    Status st = is_dir ? wsFS->Mkdir(path) : wsFS->Create(path);
    if (!st) return net::reply_error(w, st.error().message(), 400);
    writeJSON(w, 200, json::sorted_object({{"path", path}, {"status", "ok"}}));
}

void Handlers::WorkspaceRename(net::Request& r, net::ResponseWriter& w) {
    forget_rules_text();
    if (workspaceDisabled(w)) return;
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string from, to;
    json::ObjectDecoder d(*body, "api.renameRequest");
    d.field("from", &from).field("to", &to);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    if (from.empty() || to.empty()) return net::reply_error(w, "from and to are required", 400);
    if (Status st = wsFS->Rename(from, to); !st) return net::reply_error(w, st.error().message(), 400);
    sync_lsp_renamed(r.ctx, from, to);
    writeJSON(w, 200, json::sorted_object({{"from", from}, {"status", "ok"}, {"to", to}}));
}

void Handlers::WorkspaceDelete(net::Request& r, net::ResponseWriter& w) {
    forget_rules_text();
    if (workspaceDisabled(w)) return;
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string path;
    json::ObjectDecoder d(*body, "api.deleteRequest");
    d.field("path", &path);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    if (path.empty()) return net::reply_error(w, "path required", 400);
    if (Status st = wsFS->Delete(path); !st) return net::reply_error(w, st.error().message(), 400);
    sync_lsp_removed(r.ctx, path);
    writeJSON(w, 200, json::sorted_object({{"path", path}, {"status", "ok"}}));
}

void Handlers::WorkspaceIndex(net::Request&, net::ResponseWriter& w) {
    if (workspaceDisabled(w)) return;
    if (!mem || !mem->Enabled())
        return net::reply_error(w, "memory (RAG) is not enabled — set memory.enabled: true in config", 503);
    background.Start("workspace index",
                     [fs = wsFS, store = mem](const Ctx& ctx) { workspace::IndexAll(ctx, fs, store); });
    writeJSON(w, 202, json::sorted_object({{"status", "indexing"}}));
}

void Handlers::WorkspaceSearch(net::Request& r, net::ResponseWriter& w) {
    if (!workspace::Enabled(wsFS)) return net::reply_error(w, "workspace not configured", 503);
    std::string q = trim_space(r.query("q"));
    if (q.empty()) return net::reply_error(w, "q required", 400);
    auto found = wsFS->Search(q, r.query("glob"), r.query("exclude"), r.query("case_sensitive") == "true",
                              workspace::kDefaultSearchLimit);
    if (!found) return net::reply_error(w, found.error().message(), 400);
    writeJSON(w, 200, list_or_null(*found));
}

void Handlers::replace(net::Request& r, net::ResponseWriter& w, bool apply) {
    if (!workspace::Enabled(wsFS)) return net::reply_error(w, "workspace not configured", 503);
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string pattern, replacement, glob, exclude;
    bool case_sensitive = false;
    json::ObjectDecoder d(*body, "api.replaceRequest");
    d.field("pattern", &pattern)
        .field("replacement", &replacement)
        .field("glob", &glob)
        .field("exclude", &exclude)
        .field("case_sensitive", &case_sensitive);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    auto files = wsFS->ReplaceInFiles(pattern, replacement, glob, exclude, case_sensitive,
                                      workspace::kDefaultReplaceLimit, apply);
    if (!files) return net::reply_error(w, files.error().message(), 400);
    if (apply) syncLSPAfterWrite(r.ctx, *files);
    writeJSON(w, 200, json::sorted_object({{"applied", apply}, {"files", list_or_null(*files)}}));
}

void Handlers::WorkspaceReplacePreview(net::Request& r, net::ResponseWriter& w) { replace(r, w, false); }
void Handlers::WorkspaceReplaceApply(net::Request& r, net::ResponseWriter& w) { replace(r, w, true); }

void Handlers::WorkspaceFiles(net::Request&, net::ResponseWriter& w) {
    if (!workspace::Enabled(wsFS)) return net::reply_error(w, "workspace not configured", 503);
    auto files = wsFS->ListFiles(workspace::kDefaultListLimit);
    if (!files) return net::reply_error(w, files.error().message(), 500);
    writeJSON(w, 200, strings_or_null(*files));
}

}  // namespace kw::api
