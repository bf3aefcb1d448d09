// Terminals: start a shell, connect a browser terminal to it, kill it.
#include <algorithm>

#include "api/server.h"
#include "base/strings.h"
#include "net/websocket.h"
#include "terminal/manager.h"
#include "workspace/fs.h"

namespace kw::api {

namespace {

constexpr const char* kUnavailable = "terminal unavailable";
constexpr size_t kEnvFileBytes = 64 * 1024;

// The environment entries of `root`'s `.kilnworth/env`. The file comes with the folder, so
// a cloned repository could set PROMPT_COMMAND, LD_PRELOAD, ENV or ZDOTDIR and run code the
// moment a terminal opens: the caller asks only for trusted folders. It is read through the
// workspace's checks (inside the folder once links are followed, a regular file, never a
// pipe that would hold the start), and a file over 64 KiB is ignored whole rather than cut
// somewhere inside a line.
std::vector<std::string> workspace_env(const workspace::FS& fs, const std::string& root) {
    const auto s = fs.snapshot();
    if (s.root != root) return {};
    auto text = fs.Read(".kilnworth/env");
    // A folder switched meanwhile may have had the file read from the new folder.
    if (!text || text->size() > kEnvFileBytes || !fs.current(s)) return {};
    return terminal::ParseWorkspaceEnv(*text);
}

}  // namespace

void Handlers::TerminalStart(net::Request& r, net::ResponseWriter& w) {
    std::string root = workspace::Root(wsFS);
    if (!term || root.empty()) return net::reply_error(w, kUnavailable, 503);
    // A body that does not decode simply names no shell.
    std::string shell;
    terminal::WindowSize size;
    json::Value body = json::Value::parse(r.body, nullptr, false);
    if (body.is_object() && body.contains("shell") && body["shell"].is_string())
        shell = trim_space(body["shell"].get<std::string>());
    // The browser's pane size, so the shell starts at the width it is shown at; figures
    // that are missing or not positive leave the size unset.
    if (body.is_object()) {
        auto figure = [&](const char* key) -> int {
            auto it = body.find(key);
            if (it == body.end() || !it->is_number_integer()) return 0;
            return static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), 0, 100000));
        };
        size = {figure("cols"), figure("rows")};
    }
    if (shell.empty() && cfg) {
        // Without an explicit choice the shell picked in the editor preferences applies.
        std::lock_guard lock(cfgMu);
        shell = trim_space(cfg->ui.terminal_shell);
    }
    std::vector<std::string> env;
    if (isTrusted(root)) env = workspace_env(*wsFS, root);
    auto id = term->Start(root, shell, env, size);
    if (!id) return net::reply_error(w, id.error().message(), id.error().message() == terminal::kTooManyTerminals ? 429 : 500);
    json::Value out = json::Value::object();
    out["id"] = *id;
    writeJSON(w, 200, out);
}

void Handlers::TerminalKill(net::Request& r, net::ResponseWriter& w) {
    if (!term) return net::reply_error(w, kUnavailable, 503);
    (void)term->Kill(r.path_value("id"));  // an unknown id is already gone
    json::Value out = json::Value::object();
    out["status"] = "ok";
    writeJSON(w, 200, out);
}

void Handlers::TerminalWS(net::Request& r, net::ResponseWriter& w) {
    if (!term) return net::reply_error(w, kUnavailable, 503);
    auto conn = net::AcceptWebSocket(r, w);
    if (!conn) return net::reply_error(w, conn.error().message(), 400);
    // An unknown id ends at once and the connection is dropped without a word.
    (void)term->Attach(r.ctx, r.path_value("id"), **conn);
}

}  // namespace kw::api
