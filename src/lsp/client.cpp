// The language server's process, handshake, requests and reader; see client.h.

#include "lsp/client.h"

#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "base/process.h"
#include "lsp/jsonrpc.h"
#include "lsp/uri.h"

namespace kw::lsp {

namespace {

using nlohmann::json;

// One deadline covers both handshake messages, the initialize request and the initialized
// notification. life_mu_ stays held meanwhile, so a concurrent Start, Restart or destructor may
// wait this long.
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
// Replies are written from the read loop, so this bounds how long a server that has stopped
// reading its input can hold up the reading of its output.
constexpr auto kReplyTimeout = std::chrono::seconds(5);

// Announcing workspace.configuration invites the server to send workspace/configuration requests,
// which handle_server_request must then answer.
json initialize_params(const std::string& root, const ServerSpec& spec) {
    json params = {
        {"processId", ::getpid()},
        {"rootUri", file_uri(root)},
        {"capabilities",
         {{"textDocument",
           {{"synchronization", {{"didSave", true}}},
            {"publishDiagnostics", json::object()},
            {"hover", {{"contentFormat", {"markdown", "plaintext"}}}},
            {"definition", json::object()},
            {"references", json::object()},
            {"rename", json::object()},
            {"formatting", json::object()},
            // Servers answer with edits rather than commands we would have to run.
            {"codeAction",
             {{"codeActionLiteralSupport",
               {{"codeActionKind", {{"valueSet", {"quickfix", "source", "source.organizeImports"}}}}}}}},
            {"documentSymbol", {{"hierarchicalDocumentSymbolSupport", true}}}}},
          {"workspace", {{"configuration", true}}}}}};
    if (!spec.initialization_options.is_null()) params["initializationOptions"] = spec.initialization_options;
    return params;
}

// Relies on the first entry of default_servers() being gopls. Only the command is replaced, so
// messages, arguments and languages stay those of that entry.
ServerSpec gopls_named(std::string program) {
    ServerSpec spec = default_servers().front();
    spec.command = std::move(program);
    return spec;
}

}  // namespace

namespace {

rpc::ChildTexts texts_for(const std::string& name) {
    return {.package = "lsp",
            .exited = name + " exited: ",
            .log_prefix = name + ": ",
            .no_reply = "lsp: " + name + " process exited before responding to "};
}

}  // namespace

Client::Client(std::string program) : Client(gopls_named(std::move(program))) {}

// spec_ is declared before child_ and so initialised first; texts_for must read the member, as the
// parameter has been moved from by then.
Client::Client(ServerSpec spec) : spec_(std::move(spec)), child_(rpc::Wire::framed, texts_for(spec_.name)) {}

Client::~Client() {
    std::lock_guard life(life_mu_);
    // Stopping comes first, since a join alone would wait for a server that has no reason to end.
    // The join cannot be left to child_'s own destructor: mu_, capabilities_ and diags_ are
    // declared after child_ and are destroyed before it.
    child_.stop();
    child_.join();  // before the state its tasks use goes
}

kw::Status Client::Start(const std::string& root) {
    std::lock_guard life(life_mu_);
    return start_locked(root);
}

// One hold of life_mu_ spans stop, join and start, so no other Start can slip in between.
kw::Status Client::Restart(const std::string& root) {
    std::lock_guard life(life_mu_);
    child_.stop();
    child_.join();  // the old server is reaped and its reader has ended
    return start_locked(root);
}

// Leaves life_mu_ alone, because Start holds it through the whole handshake; taking it here would
// make Stop wait for the very handshake it should cut short.
void Client::Stop() { child_.stop(); }

kw::Status Client::start_locked(const std::string& root) {
    if (child_.running()) return Error("lsp: already running (root " + Root() + ")");
    const std::string& name = spec_.name;
    // Looking the program up first lets a missing server be reported with its install hint rather
    // than as a failed launch.
    auto path = process::look_path(spec_.command);
    if (!path) return child_.fail(Error(name + " not found on PATH — install it with: " + spec_.install_hint));
    auto run = child_.launch(
        *path, spec_.args, root, [this](const std::shared_ptr<rpc::Run>& r) { read_loop(r); },
        [&](const std::shared_ptr<rpc::Run>&) {
            {
                // A new server knows no document and has published nothing yet.
                std::lock_guard lock(mu_);
                root_ = root;
                open_versions_.clear();
                // Null makes offers() answer no until the new server's own answer is stored, so
                // the previous server's capabilities never speak for it.
                capabilities_ = nullptr;
            }
            // mu_ was released at the end of the block above, which keeps the two locks from being
            // held together.
            std::unique_lock lock(diag_mu_);
            diags_.clear();
        });
    if (!run) return child_.fail(run.error().wrap("start " + name));

    // The process is already running when the handshake fails, so it is killed before the error is
    // returned.
    auto handshake_failed = [&](Error e) {
        (*run)->child->kill();
        return child_.fail(std::move(e));
    };
    Ctx hs = Ctx::background().with_timeout(kHandshakeTimeout);
    // Uses call directly: ready_for would refuse, as capabilities_ is still null at this point.
    auto init = call(hs, "initialize", initialize_params(root, spec_));
    if (!init) return handshake_failed(init.error().wrap(name + " initialize"));
    {
        std::lock_guard lock(mu_);
        // An answer without capabilities does not fail the start; it stores null, and queries that
        // check a provider are then refused as not supported.
        capabilities_ = init->is_object() && init->contains("capabilities") ? (*init)["capabilities"] : json();
    }
    if (kw::Status st = notify(hs, "initialized", json::object()); !st)
        return handshake_failed(st.error().wrap(name + " initialized"));
    return child_.finish_start(*run, name + " initialized: lsp: stopped during start");
}

std::pair<bool, std::string> Client::Status() const { return child_.status(); }

std::string Client::Root() const {
    std::lock_guard lock(mu_);
    return root_;
}

int Client::pid() const { return child_.pid(); }

std::map<std::string, std::vector<Diagnostic>> Client::Diagnostics() const {
    std::shared_lock lock(diag_mu_);
    return diags_;
}

kw::Status Client::waitReady(const Ctx& ctx) {
    // Holding the run by shared_ptr keeps its mutex and condition variable alive even if a Restart
    // replaces it during the wait.
    auto run = child_.current();
    if (!run || !child_.running()) return Error("lsp: not running");
    std::unique_lock lock(run->m);
    if (!ctx.wait_until_pred(run->cv, lock, [&] { return run->ready; })) return Error(ctx.err());
    return {};
}

// The wait comes before the check because capabilities are known only after initialize; the other
// way round, a query made during start would be refused as not supported.
kw::Status Client::ready_for(const Ctx& ctx, const char* provider) {
    if (kw::Status st = waitReady(ctx); !st) return st;
    if (!offers(provider)) return not_supported();
    return {};
}

bool Client::offers(const char* provider) const {
    std::lock_guard lock(mu_);
    if (!capabilities_.is_object()) return false;
    auto it = capabilities_.find(provider);
    // true, or an object of options; false and null say no.
    return it != capabilities_.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>());
}

bool Client::offers_code_action_kind(const std::string& kind) const {
    if (!offers("codeActionProvider")) return false;
    // offers() has released mu_ again by now; calling it with the lock held would deadlock, as
    // std::mutex is not recursive.
    std::lock_guard lock(mu_);
    const json& provider = capabilities_["codeActionProvider"];
    if (!provider.is_object() || !provider.contains("codeActionKinds") || !provider["codeActionKinds"].is_array())
        return true;
    // Kinds nest by dots: "source" covers "source.organizeImports", which covers
    // "source.organizeImports.ts".
    for (const auto& k : provider["codeActionKinds"]) {
        if (!k.is_string()) continue;
        const std::string offered = k.get<std::string>();
        // For kind "source.organizeImports", an offered "source" matches by the second test and
        // "source.organizeImports.ts" by the third, while "quickfix" matches none. The added dot
        // keeps a mere common prefix such as "sour" from counting.
        if (offered == kind || kind.starts_with(offered + ".") || offered.starts_with(kind + ".")) return true;
    }
    return false;
}

Error Client::not_supported() const { return Error("not supported by " + spec_.name); }

// A language the server does not list is sent as its first one: with languages "go" and "go.mod",
// a file of unknown type goes out as "go".
std::string Client::document_language(const std::string& path) const {
    std::string id = language_of(path);
    auto& langs = spec_.languages;
    if (id.empty() || std::find(langs.begin(), langs.end(), id) == langs.end())
        id = langs.empty() ? "plaintext" : langs.front();
    return id;
}

Result<json> Client::call(const Ctx& ctx, const std::string& method, const json& params, int64_t* rpc_code) {
    return child_.call(ctx, method, params, rpc_code);
}

kw::Status Client::notify(const Ctx& ctx, const std::string& method, const json& params) {
    return child_.notify(ctx, method, params);
}

kw::Status Client::send_document(const Ctx& ctx, const std::string& path, const std::string& text, bool open) {
    // The callback runs under the child's write order. Were the version drawn outside it, two
    // concurrent changes could take 2 and 3 and be written as 3, 2.
    return child_.write_composed(ctx, [&] {
        std::string root;
        int version = 1;
        {
            std::lock_guard lock(mu_);
            root = root_;
            if (open)
                open_versions_[path] = 1;
            else
                version = ++open_versions_[path];
        }
        std::string u = relToURI(root, path);
        // A content change with text but no range replaces the whole document.
        return open ? encode_notification(
                          "textDocument/didOpen",
                          {{"textDocument", {{"uri", u}, {"languageId", document_language(path)}, {"version", 1}, {"text", text}}}})
                    : encode_notification("textDocument/didChange",
                                          {{"textDocument", {{"uri", u}, {"version", version}}},
                                           {"contentChanges", json::array({{{"text", text}}})}});
    });
}

void Client::read_loop(const std::shared_ptr<rpc::Run>& run) {
    process::Child* child = run->child.get();
    FrameReader reader([child](char* buf, size_t n) { return child->read_out(buf, n); });
    std::string body;
    for (;;) {
        // A framing error ends the run just as the end of output does, and so does a body that
        // fails to decode below.
        if (kw::Status st = reader.next(body); !st) return child_.output_ended(run, st.error());
        auto env = decode_envelope(body);
        if (!env) return child_.output_ended(run, env.error());
        if (!env->id) {
            if (env->method == "textDocument/publishDiagnostics") publish_diagnostics(env->params);
            continue;
        }
        // An id together with a method is the server's own request. It must be caught before
        // deliver, because the server numbers its requests independently and its id could equal
        // that of a waiting call.
        if (!env->method.empty()) {
            handle_server_request(env->method, *env->id, env->params);
            continue;
        }
        child_.pending().deliver(std::move(*env));
    }
}

void Client::handle_server_request(const std::string& method, const json& id, const json& params) {
    // Requests other than workspace/configuration are answered with null, so the server is not
    // left waiting for a reply.
    json result = nullptr;
    if (method == "workspace/configuration") {
        result = json::array();
        const json* items = params.is_object() && params.contains("items") ? &params["items"] : nullptr;
        // The protocol expects one result per item, in order: three items give three empty
        // objects, meaning no settings.
        if (items && items->is_array())
            for (size_t i = 0; i < items->size(); ++i) result.push_back(json::object());
    }
    Ctx ctx = Ctx::background().with_timeout(kReplyTimeout);
    if (kw::Status st = child_.write(ctx, encode_reply(id, result)); !st)
        log::printf("lsp: reply to {}: {}", method, st.error().message());
}

void Client::publish_diagnostics(const json& params) {
    if (!params.is_object() || !params.contains("uri") || !params["uri"].is_string()) return;
    auto path = uriToRel(Root(), params["uri"].get<std::string>());
    if (!path) return;
    auto list = diagnostics_from(params.contains("diagnostics") ? params["diagnostics"] : json());
    // Parsing is done before the lock is taken, so readers are held up only for the swap. Each
    // publication replaces the file's whole list, and an empty one removes its entry.
    std::unique_lock lock(diag_mu_);
    if (list.empty())
        diags_.erase(*path);
    else
        diags_[*path] = std::move(list);
}

}  // namespace kw::lsp
