// Document synchronisation and the language queries of the client; see client.h.

#include "lsp/client.h"

#include "lsp/jsonrpc.h"
#include "lsp/uri.h"

namespace kw::lsp {

namespace {

using nlohmann::json;

constexpr int64_t kMethodNotFound = -32601;
constexpr int kFileCreated = 1;
constexpr int kFileDeleted = 3;

json position_json(Position p) { return {{"line", p.line}, {"character", p.character}}; }

bool at_or_below(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir));
}

}  // namespace

bool IsGoDocument(const std::string& path) {
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return path.ends_with(".go") || base == "go.mod" || base == "go.sum" || base == "go.work";
}

std::string languageId(const std::string& path) {
    for (const char* special : {"go.mod", "go.sum", "go.work"})
        if (path == special || path.ends_with(std::string("/") + special)) return special;
    return "go";
}

std::string Client::uri(const std::string& path) const { return relToURI(Root(), path); }

UriMap Client::uri_map() const {
    return [root = Root()](const std::string& u) { return uriToRel(root, u); };
}

json Client::doc(const std::string& path) const { return {{"uri", uri(path)}}; }

json Client::at(const std::string& path, Position pos) const {
    return {{"textDocument", doc(path)}, {"position", position_json(pos)}};
}

kw::Status Client::DidOpen(const Ctx& ctx, const std::string& path, const std::string& text) {
    return send_document(ctx, path, text, true);
}

kw::Status Client::DidChange(const Ctx& ctx, const std::string& path, const std::string& text) {
    return send_document(ctx, path, text, false);
}

kw::Status Client::SyncFile(const Ctx& ctx, const std::string& path, const std::string& text) {
    return send_document(ctx, path, text, !IsOpen(path));
}

bool Client::IsOpen(const std::string& path) const {
    std::lock_guard lock(mu_);
    return open_versions_.count(path) > 0;
}

kw::Status Client::Forget(const Ctx& ctx, const std::string& path) {
    std::vector<std::string> closed;
    {
        std::lock_guard lock(mu_);
        for (auto it = open_versions_.begin(); it != open_versions_.end();) {
            if (at_or_below(it->first, path)) {
                closed.push_back(it->first);
                it = open_versions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        std::unique_lock lock(diag_mu_);
        std::erase_if(diags_, [&](const auto& kv) { return at_or_below(kv.first, path); });
    }
    for (const auto& p : closed)
        if (kw::Status st = notify(ctx, "textDocument/didClose", {{"textDocument", doc(p)}}); !st) return st;
    // A folder stands for every file the server knows below it.
    return notify(ctx, "workspace/didChangeWatchedFiles",
                  {{"changes", json::array({{{"uri", uri(path)}, {"type", kFileDeleted}}})}});
}

kw::Status Client::Announce(const Ctx& ctx, const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    json changes = json::array();
    for (const auto& p : paths) changes.push_back({{"uri", uri(p)}, {"type", kFileCreated}});
    return notify(ctx, "workspace/didChangeWatchedFiles", {{"changes", changes}});
}

Result<std::string> Client::Hover(const Ctx& ctx, const std::string& path, Position pos) {
    if (kw::Status st = ready_for(ctx, "hoverProvider"); !st) return st.error();
    auto res = call(ctx, "textDocument/hover", at(path, pos));
    if (!res) return res.error();
    return hover_text(*res);
}

Result<std::optional<Location>> Client::singleLocationRequest(const Ctx& ctx, const std::string& method,
                                                              const std::string& path, Position pos) {
    const char* provider = method == "textDocument/typeDefinition" ? "typeDefinitionProvider" : "definitionProvider";
    if (kw::Status st = ready_for(ctx, provider); !st) return st.error();
    auto res = call(ctx, method, at(path, pos));
    if (!res) return res.error();
    return first_location(*res, uri_map());
}

Result<std::optional<Location>> Client::Declaration(const Ctx& ctx, const std::string& path, Position pos) {
    if (kw::Status st = waitReady(ctx); !st) return st.error();
    // A server without declarations answers with the definition, as one that refuses the method.
    if (!offers("declarationProvider")) return singleLocationRequest(ctx, "textDocument/definition", path, pos);
    int64_t code = 0;
    auto res = call(ctx, "textDocument/declaration", at(path, pos), &code);
    if (!res && code == kMethodNotFound) return singleLocationRequest(ctx, "textDocument/definition", path, pos);
    if (!res) return res.error();
    return first_location(*res, uri_map());
}

Result<std::vector<Location>> Client::References(const Ctx& ctx, const std::string& path, Position pos,
                                                 bool include_declaration) {
    if (kw::Status st = ready_for(ctx, "referencesProvider"); !st) return st.error();
    json params = at(path, pos);
    params["context"] = {{"includeDeclaration", include_declaration}};
    auto res = call(ctx, "textDocument/references", params);
    if (!res) return res.error();
    return workspace_locations(*res, uri_map());
}

Result<std::vector<FileEdit>> Client::Rename(const Ctx& ctx, const std::string& path, Position pos,
                                             const std::string& new_name) {
    if (kw::Status st = ready_for(ctx, "renameProvider"); !st) return st.error();
    json params = at(path, pos);
    params["newName"] = new_name;
    auto res = call(ctx, "textDocument/rename", params);
    if (!res) return res.error();
    return document_changes(*res, uri_map());
}

Result<std::vector<CodeAction>> Client::CodeActions(const Ctx& ctx, const std::string& path, Position start,
                                                    Position end, const std::vector<Diagnostic>& diagnostics) {
    if (kw::Status st = ready_for(ctx, "codeActionProvider"); !st) return st.error();
    json diags = json::array();
    for (const auto& d : diagnostics) diags.push_back(diagnostic_to_lsp(d));
    json params = {{"textDocument", doc(path)},
                   {"range", {{"start", position_json(start)}, {"end", position_json(end)}}},
                   {"context", {{"diagnostics", diags}, {"only", {"quickfix"}}}}};
    auto res = call(ctx, "textDocument/codeAction", params);
    if (!res) return res.error();
    return code_actions(*res, uri_map());
}

Result<std::vector<TextEdit>> Client::OrganizeImports(const Ctx& ctx, const std::string& path) {
    if (kw::Status st = ready_for(ctx, "codeActionProvider"); !st) return st.error();
    if (!offers_code_action_kind("source.organizeImports")) return not_supported();
    json params = {{"textDocument", doc(path)},
                   {"range", {{"start", position_json({})}, {"end", position_json({})}}},
                   {"context", {{"diagnostics", json::array()}, {"only", {"source.organizeImports"}}}}};
    auto res = call(ctx, "textDocument/codeAction", params);
    if (!res) return res.error();
    auto actions = code_actions(*res, uri_map());
    if (!actions) return actions.error();
    std::vector<TextEdit> out;
    for (const auto& a : *actions)
        for (const auto& fe : a.edits)
            if (fe.path == path) out.insert(out.end(), fe.edits.begin(), fe.edits.end());
    return out;
}

Result<std::vector<TextEdit>> Client::FormatDocument(const Ctx& ctx, const std::string& path) {
    if (kw::Status st = ready_for(ctx, "documentFormattingProvider"); !st) return st.error();
    json params = {{"textDocument", doc(path)}, {"options", {{"tabSize", 4}, {"insertSpaces", false}}}};
    auto res = call(ctx, "textDocument/formatting", params);
    if (!res) return res.error();
    return text_edits(*res);
}

Result<std::vector<Symbol>> Client::DocumentSymbol(const Ctx& ctx, const std::string& path) {
    if (kw::Status st = ready_for(ctx, "documentSymbolProvider"); !st) return st.error();
    auto res = call(ctx, "textDocument/documentSymbol", {{"textDocument", doc(path)}});
    if (!res) return res.error();
    return flatten_symbols(*res);
}

}  // namespace kw::lsp
