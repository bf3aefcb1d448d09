// The language servers over HTTP: when they run (gopls with a trusted folder holding go.mod,
// the others on the first request about a file of theirs in a trusted folder), the files the
// coordinator itself rewrites, and the editor's queries, each sent to the server of the
// file's language. Every failure reaches the editor as the `error` field of a 200 answer
// next to the neutral answer, so the editor degrades quietly; every call into a server is
// bounded by 5 seconds.

#include <sys/stat.h>

#include "api/server.h"
#include "base/json_in.h"
#include "base/log.h"
#include "lsp/client.h"
#include "lsp/edits.h"
#include "lsp/pool.h"
#include "workspace/fs.h"

namespace kw::api {

namespace {

using Fields = std::map<std::string, json::Value>;

constexpr auto kLspCallTimeout = std::chrono::seconds(5);
// Files of a renamed folder announced to the server, at most.
constexpr size_t kAnnounceLimit = 1000;

Ctx lsp_ctx(const Ctx& parent) { return parent.with_timeout(kLspCallTimeout); }

bool hasGoMod(const std::string& root) {
    struct stat st{};
    return !root.empty() && ::stat((root + "/go.mod").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The answer: `fields`, plus `error` when there is one.
void reply(net::ResponseWriter& w, Fields fields, const std::string& error = "") {
    if (!error.empty()) fields["error"] = error;
    writeJSON(w, 200, json::sorted_object(fields));
}

struct PositionRequest {
    std::string path;
    int line = 0;
    int character = 0;
};

// Decodes a position request plus whatever `more` reads; answers 400 on failure.
template <typename More>
std::optional<PositionRequest> position_request(net::Request& r, net::ResponseWriter& w, const char* go_type,
                                                More more) {
    auto body = body_or_400(r, w);
    if (!body) return std::nullopt;
    PositionRequest req;
    json::ObjectDecoder d(*body, go_type);
    d.field("path", &req.path).field("line", &req.line).field("character", &req.character);
    more(d);
    if (!d.status()) {
        net::reply_error(w, d.status().error().message(), 400);
        return std::nullopt;
    }
    return req;
}

std::optional<PositionRequest> position_request(net::Request& r, net::ResponseWriter& w) {
    return position_request(r, w, "api.lspPositionRequest", [](json::ObjectDecoder&) {});
}

// The `path` of a body; answers 400 when it does not decode or the path is empty.
std::optional<std::string> path_request(net::Request& r, net::ResponseWriter& w) {
    auto body = body_or_400(r, w);
    if (!body) return std::nullopt;
    std::string path;
    json::ObjectDecoder d(*body, "api.lspPathRequest");
    d.field("path", &path);
    if (!d.status()) {
        net::reply_error(w, d.status().error().message(), 400);
        return std::nullopt;
    }
    if (path.empty()) {
        net::reply_error(w, "path required", 400);
        return std::nullopt;
    }
    return path;
}

Result<std::vector<lsp::Diagnostic>> decode_diagnostics(const nlohmann::json& list) {
    std::vector<lsp::Diagnostic> out;
    if (list.is_null()) return out;
    if (!list.is_array())
        return Error(std::string("json: cannot unmarshal ") + list.type_name() +
                     " into Go struct field lspCodeActionRequest.diagnostics of type []lsp.Diagnostic");
    for (const auto& item : list) {
        lsp::Diagnostic d;
        json::ObjectDecoder dec(item, "lsp.Diagnostic");
        dec.field("line", &d.line)
            .field("character", &d.character)
            .field("end_line", &d.end_line)
            .field("end_character", &d.end_character)
            .field("severity", &d.severity)
            .field("message", &d.message)
            .field("source", &d.source);
        if (!dec.status()) return dec.status().error();
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

std::vector<lsp::ServerSpec> lsp_table(const config::Config* cfg) {
    std::vector<lsp::ServerSpec> overrides;
    if (cfg)
        for (const auto& s : cfg->lsp.servers) {
            lsp::ServerSpec spec;
            spec.name = s.name;
            spec.command = s.command;
            spec.args = s.args;
            spec.languages = s.languages;
            spec.markers = s.markers;
            overrides.push_back(std::move(spec));
        }
    auto table = lsp::merge_servers(lsp::default_servers(), overrides);
    // An entry without a command is not one that could start.
    std::erase_if(table, [](const lsp::ServerSpec& s) { return s.name.empty() || s.command.empty(); });
    if (table.empty() || table.front().name != "gopls") table.insert(table.begin(), lsp::default_servers().front());
    return table;
}

// --- keeping the server in line with the workspace ---

void Handlers::syncLSPWorkspace() {
    if (!lspGopls) return;
    background.Start("lsp sync", [this](const Ctx&) {
        std::lock_guard lock(lspMu);
        apply_lsp_workspace();
    });
}

void Handlers::apply_lsp_workspace() {
    auto closing = [this] {
        std::lock_guard lock(lspClosingMu_);
        return lspClosing_;
    };
    // The state when this task runs is what counts: of several quick changes, the last wins.
    std::string root = workspace::Root(wsFS);
    bool trusted = !closing() && !root.empty() && isTrusted(root);
    lspServers->retarget(trusted ? root : "");
    bool eligible = trusted && hasGoMod(root);
    if (!eligible) {
        lspGopls->Stop();
        return;
    }
    auto [running, last_error] = lspGopls->Status();
    if (running && lspGopls->Root() == root) return;
    Status st = running ? lspGopls->Restart(root) : lspGopls->Start(root);
    if (!st) log::printf("lsp: {}", st.error().message());
    if (closing()) lspGopls->Stop();  // shutdown began while it started
}

void Handlers::stop_lsp() {
    {
        std::lock_guard lock(lspClosingMu_);
        lspClosing_ = true;
    }
    if (lspGopls) lspGopls->Stop();
    if (lspServers) lspServers->stop_all();
}

Result<std::string> Handlers::lsp_path(const std::string& path) const {
    if (!wsFS) return Error("workspace not configured");
    auto abs = wsFS->Resolve(path);
    if (!abs) return abs.error();
    std::string prefix = workspace::Root(wsFS);
    if (!prefix.ends_with('/')) prefix += '/';
    if (!abs->starts_with(prefix)) return Error("path outside workspace");
    return abs->substr(prefix.size());
}

// The running server that serves `rel`'s language, gopls for Go documents; never starts one.
static lsp::Client* running_server_of(Handlers& h, const std::string& rel) {
    if (lsp::IsGoDocument(rel)) return h.lspRunning() ? h.lspGopls.get() : nullptr;
    return h.lspServers->client_for(workspace::Root(h.wsFS), lsp::language_of(rel), false);
}

void Handlers::sync_lsp_file(const Ctx& ctx, const std::string& path) {
    auto rel = lsp_path(path);
    if (!rel) return;
    lsp::Client* c = running_server_of(*this, *rel);
    if (!c) return;
    auto text = wsFS->Read(*rel);
    if (!text) return;
    Ctx bounded = lsp_ctx(ctx);
    (void)c->SyncFile(bounded, *rel, *text);
}

void Handlers::syncLSPAfterWrite(const Ctx& ctx, const std::vector<workspace::ReplaceResult>& files) {
    if (files.empty() || lspServers->running().empty()) return;
    for (const auto& f : files) sync_lsp_file(ctx, f.path);
}

void Handlers::sync_lsp_removed(const Ctx& ctx, const std::string& path) {
    auto servers = lspServers->running();
    if (servers.empty()) return;
    auto rel = lsp_path(path);
    if (!rel || rel->empty()) return;
    Ctx bounded = lsp_ctx(ctx);
    for (lsp::Client* c : servers) (void)c->Forget(bounded, *rel);
}

void Handlers::sync_lsp_renamed(const Ctx& ctx, const std::string& from, const std::string& to) {
    sync_lsp_removed(ctx, from);
    // The other servers watch their folder's files themselves; only gopls is told.
    if (!lspGopls || !lspGopls->Status().first) return;
    auto rel = lsp_path(to);
    if (!rel || rel->empty()) return;
    std::vector<std::string> appeared;
    Status walked = wsFS->Walk(*rel, [&](const std::string& p, const workspace::DirEntry& e) -> Result<workspace::WalkStep> {
        if (!e.is_dir && lsp::IsGoDocument(p)) appeared.push_back(p);
        return appeared.size() < kAnnounceLimit ? workspace::WalkStep::Continue : workspace::WalkStep::Stop;
    });
    if (!walked || appeared.empty()) appeared = {*rel};  // a plain file: the walk reports nothing
    Ctx bounded = lsp_ctx(ctx);
    (void)lspGopls->Announce(bounded, appeared);
}

bool Handlers::lspRunning() const { return lspGopls && lspGopls->Status().first; }

lsp::Client* Handlers::lsp_for(const std::string& path) {
    std::string language = lsp::language_of(path);
    const lsp::ServerSpec* spec = lsp::server_for_language(lspServers->table(), language);
    if (!spec || spec->name == "gopls" || lsp::IsGoDocument(path)) return lspRunning() ? lspGopls.get() : nullptr;
    if (!lsp_path(path)) return nullptr;  // nothing is started for a path that is refused anyway
    std::string root = workspace::Root(wsFS);
    if (root.empty() || !isTrusted(root)) return nullptr;
    return lspServers->client_for(root, language, true);
}

// --- endpoints ---

namespace {

void document_sync(Handlers& h, net::Request& r, net::ResponseWriter& w, bool open) {
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string path, text;
    json::ObjectDecoder d(*body, "api.lspTextRequest");
    d.field("path", &path).field("text", &text);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    lsp::Client* c = h.lsp_for(path);
    if (!c) return reply(w, {{"ok", false}});
    auto rel = h.lsp_path(path);
    if (!rel) return reply(w, {{"ok", false}}, rel.error().message());
    Ctx ctx = lsp_ctx(r.ctx);
    Status st = open ? c->DidOpen(ctx, *rel, text) : c->DidChange(ctx, *rel, text);
    if (!st) return reply(w, {{"ok", false}}, st.error().message());
    reply(w, {{"ok", true}});
}

enum class Target { Definition, Declaration, TypeDefinition };

void location_query(Handlers& h, net::Request& r, net::ResponseWriter& w, Target target) {
    auto req = position_request(r, w);
    if (!req) return;
    lsp::Client* c = h.lsp_for(req->path);
    if (!c) return reply(w, {});
    auto rel = h.lsp_path(req->path);
    if (!rel) return reply(w, {}, rel.error().message());
    Ctx ctx = lsp_ctx(r.ctx);
    lsp::Position pos{req->line, req->character};
    auto loc = target == Target::Declaration ? c->Declaration(ctx, *rel, pos)
               : c->singleLocationRequest(
                     ctx, target == Target::Definition ? "textDocument/definition" : "textDocument/typeDefinition",
                     *rel, pos);
    if (!loc) return reply(w, {}, loc.error().message());
    writeJSON(w, 200, *loc ? (*loc)->to_json() : json::Value::object());
}

void rename(Handlers& h, net::Request& r, net::ResponseWriter& w, bool apply) {
    std::string new_name;
    auto req = position_request(r, w, "api.lspRenameRequest",
                                [&](json::ObjectDecoder& d) { d.field("new_name", &new_name); });
    if (!req) return;
    if (new_name.empty()) return net::reply_error(w, "new_name required", 400);
    if (apply && !workspace::Enabled(h.wsFS)) return net::reply_error(w, "workspace not configured", 503);
    Fields neutral{{"files", json::Value::array()}};
    if (apply) neutral["written"] = json::Value::array();
    lsp::Client* c = h.lsp_for(req->path);
    if (!c) return reply(w, neutral);
    auto rel = h.lsp_path(req->path);
    if (!rel) return reply(w, neutral, rel.error().message());
    Ctx ctx = lsp_ctx(r.ctx);  // bounds the writes of an apply as well
    auto files = c->Rename(ctx, *rel, {req->line, req->character}, new_name);
    if (!files) return reply(w, neutral, files.error().message());
    if (!apply) return reply(w, {{"files", lsp::list_json(*files)}});

    // Files written before a failure stay written; the answer says which they are.
    std::vector<std::string> written;
    auto answer = [&](const std::string& error) {
        reply(w, {{"files", lsp::list_json(*files)}, {"written", written}}, error);
    };
    for (const auto& fe : *files) {
        auto text = h.wsFS->Read(fe.path);
        if (!text) return answer("read " + fe.path + ": " + text.error().message());
        std::string updated = lsp::ApplyTextEdits(std::move(*text), fe.edits);
        if (Status st = h.wsFS->Write(fe.path, updated); !st)
            return answer("write " + fe.path + ": " + st.error().message());
        (void)c->SyncFile(ctx, fe.path, updated);
        written.push_back(fe.path);
    }
    answer("");
}

void whole_file_edits(Handlers& h, net::Request& r, net::ResponseWriter& w, bool format) {
    auto path = path_request(r, w);
    if (!path) return;
    Fields neutral{{"edits", json::Value::array()}};
    lsp::Client* c = h.lsp_for(*path);
    if (!c) return reply(w, neutral);
    auto rel = h.lsp_path(*path);
    if (!rel) return reply(w, neutral, rel.error().message());
    Ctx ctx = lsp_ctx(r.ctx);
    auto edits = format ? c->FormatDocument(ctx, *rel) : c->OrganizeImports(ctx, *rel);
    if (!edits) return reply(w, neutral, edits.error().message());
    reply(w, {{"edits", lsp::list_json(*edits)}});
}

}  // namespace

// `running` and `error` are gopls's, as they always were; `servers` has every table entry.
void Handlers::LSPStatus(net::Request&, net::ResponseWriter& w) {
    auto [running, error] = lspGopls ? lspGopls->Status() : std::pair<bool, std::string>{false, ""};
    std::string root = workspace::Root(wsFS);
    if (!root.empty() && !isTrusted(root)) root.clear();
    json::Value servers = json::Value::array();
    for (const auto& e : lspServers->status(root)) {
        Fields entry{{"name", e.name}, {"languages", e.languages}, {"state", e.state}};
        if (!e.install_hint.empty()) entry["install_hint"] = e.install_hint;
        if (!e.error.empty()) entry["error"] = e.error;
        servers.push_back(json::sorted_object(entry));
    }
    reply(w, {{"running", running}, {"servers", std::move(servers)}}, error);
}

void Handlers::LSPOpen(net::Request& r, net::ResponseWriter& w) { document_sync(*this, r, w, true); }
void Handlers::LSPChange(net::Request& r, net::ResponseWriter& w) { document_sync(*this, r, w, false); }

void Handlers::LSPDiagnostics(net::Request&, net::ResponseWriter& w) {
    std::map<std::string, json::Value> files;
    // A file has one server; should two report on it, the first in the table wins.
    for (lsp::Client* c : lspServers->running())
        for (const auto& [path, list] : c->Diagnostics()) files.emplace(path, lsp::list_json(list));
    reply(w, {{"files", json::sorted_object(files)}});
}

void Handlers::LSPHover(net::Request& r, net::ResponseWriter& w) {
    auto req = position_request(r, w);
    if (!req) return;
    Fields neutral{{"contents", ""}};
    lsp::Client* c = lsp_for(req->path);
    if (!c) return reply(w, neutral);
    auto rel = lsp_path(req->path);
    if (!rel) return reply(w, neutral, rel.error().message());
    Ctx ctx = lsp_ctx(r.ctx);
    auto text = c->Hover(ctx, *rel, {req->line, req->character});
    if (!text) return reply(w, neutral, text.error().message());
    reply(w, {{"contents", *text}});
}

void Handlers::LSPDefinition(net::Request& r, net::ResponseWriter& w) { location_query(*this, r, w, Target::Definition); }
void Handlers::LSPDeclaration(net::Request& r, net::ResponseWriter& w) { location_query(*this, r, w, Target::Declaration); }
void Handlers::LSPTypeDefinition(net::Request& r, net::ResponseWriter& w) {
    location_query(*this, r, w, Target::TypeDefinition);
}

void Handlers::LSPReferences(net::Request& r, net::ResponseWriter& w) {
    bool include_declaration = false;
    auto req = position_request(r, w, "api.lspReferencesRequest",
                                [&](json::ObjectDecoder& d) { d.field("include_declaration", &include_declaration); });
    if (!req) return;
    Fields neutral{{"references", json::Value::array()}};
    lsp::Client* c = lsp_for(req->path);
    if (!c) return reply(w, neutral);
    auto rel = lsp_path(req->path);
    if (!rel) return reply(w, neutral, rel.error().message());
    Ctx ctx = lsp_ctx(r.ctx);
    auto refs = c->References(ctx, *rel, {req->line, req->character}, include_declaration);
    if (!refs) return reply(w, neutral, refs.error().message());
    reply(w, {{"references", lsp::list_json(*refs)}});
}

void Handlers::LSPRenamePreview(net::Request& r, net::ResponseWriter& w) { rename(*this, r, w, false); }
void Handlers::LSPRenameApply(net::Request& r, net::ResponseWriter& w) { rename(*this, r, w, true); }

void Handlers::LSPSymbols(net::Request& r, net::ResponseWriter& w) {
    std::string path = r.query("path");
    if (path.empty()) return net::reply_error(w, "path required", 400);
    Fields neutral{{"symbols", json::Value::array()}};
    lsp::Client* c = lsp_for(path);
    if (!c) return reply(w, neutral);
    auto rel = lsp_path(path);
    if (!rel) return reply(w, neutral, rel.error().message());
    Ctx ctx = lsp_ctx(r.ctx);
    auto symbols = c->DocumentSymbol(ctx, *rel);
    if (!symbols) return reply(w, neutral, symbols.error().message());
    reply(w, {{"symbols", lsp::list_json(*symbols)}});
}

void Handlers::LSPCodeActions(net::Request& r, net::ResponseWriter& w) {
    auto body = body_or_400(r, w);
    if (!body) return;
    std::string path;
    lsp::Position start, end;
    nlohmann::json diagnostics;
    json::ObjectDecoder d(*body, "api.lspCodeActionRequest");
    d.field("path", &path)
        .field("start_line", &start.line)
        .field("start_character", &start.character)
        .field("end_line", &end.line)
        .field("end_character", &end.character)
        .field("diagnostics", &diagnostics);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    auto diags = decode_diagnostics(diagnostics);
    if (!diags) return net::reply_error(w, diags.error().message(), 400);
    Fields neutral{{"actions", json::Value::array()}};
    lsp::Client* c = lsp_for(path);
    if (!c) return reply(w, neutral);
    auto rel = lsp_path(path);
    if (!rel) return reply(w, neutral, rel.error().message());
    Ctx ctx = lsp_ctx(r.ctx);
    auto actions = c->CodeActions(ctx, *rel, start, end, *diags);
    if (!actions) return reply(w, neutral, actions.error().message());
    reply(w, {{"actions", lsp::list_json(*actions)}});
}

void Handlers::LSPOrganizeImports(net::Request& r, net::ResponseWriter& w) { whole_file_edits(*this, r, w, false); }
void Handlers::LSPFormat(net::Request& r, net::ResponseWriter& w) { whole_file_edits(*this, r, w, true); }

}  // namespace kw::api
