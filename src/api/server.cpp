/*
 * Builds the coordinator's HTTP server and controls its life from binding to shutdown. Handlers
 * holds the components that endpoints use, some borrowed from the options and some owned; Server
 * puts a router, an access control, a request gate and a listener around it. The listener consults
 * the gate through its header hook and passes requests to the router inside the logging wrappers,
 * and the router calls a Handlers method. Construction order matters, because routes and hooks
 * keep raw pointers to the handler set and the gate. Shutdown stops language servers, MCP servers
 * and joined nodes before the listener.
 */
#include "api/server.h"

#include "api/access_control.h"
#include "api/auth_handlers.h"
#include "api/compaction.h"
#include "api/request_gate.h"

#include <cstdlib>

#include "base/log.h"
#include "browser/ws_manager.h"
#include "lsp/client.h"
#include "lsp/pool.h"
#include "dispatch/remote.h"
#include "hooks/runner.h"
#include "mcpclient/manager.h"
#include "session/store.h"
#include "store/store.h"
#include "net/middleware.h"
#include "terminal/manager.h"

namespace kw::api {

net::Handler dev_page(const std::string& file);
// The language server table with the configuration's entries; gopls first (lsp_handlers.cpp).
std::vector<lsp::ServerSpec> lsp_table(const config::Config* cfg);

namespace {
constexpr size_t kActivityCapacity = 500;
}

// The raw pointers are borrowed: the caller's components must outlive this object. Members are
// initialised in the order the class declares them, so lspGopls has to stay declared before
// lspServers, which takes its pointer. The language server table must not be empty, since front()
// is taken from it. max_terminals is raised to at least 1 before the cast, because -1 would turn
// into a huge size_t. Without a registry wsMgr stays null.
Handlers::Handlers(const ServerOptions& opts)
    : reg(opts.reg),
      dis(opts.dis),
      pool(opts.pool),
      store(opts.store),
      engine(opts.engine),
      toolReg(opts.toolReg),
      compactor(opts.compactor),
      compactionLog(std::make_unique<CompactionLog>()),
      bus(std::make_unique<activity::Bus>(kActivityCapacity, true)),
      cache(opts.cache),
      mem(opts.mem),
      wsFS(opts.wsFS),
      secretsPath(opts.secrets_file),
      codeCfg(opts.code),
      cfg(opts.cfg),
      verifyBound(dispatch::kVerifyTimeout),
      term(std::make_unique<terminal::Manager>(
          terminal::Limits{static_cast<size_t>(std::max(opts.max_terminals, 1)), opts.terminal_idle_timeout})),
      lspGopls(std::make_unique<lsp::Client>(lsp_table(opts.cfg).front())),
      lspServers(std::make_unique<lsp::ServerPool>(lsp_table(opts.cfg), lspGopls.get())),
      wsMgr(opts.reg ? std::make_unique<browser::WSManager>(*opts.reg, opts.store) : nullptr),
      mcpMgr(std::make_unique<mcpclient::Manager>(opts.toolReg)) {
    bus->SetEnabled(opts.debug_enabled);
    // `sessions` stays null without a store or when the session store cannot be made; the failure
    // is logged and the server still starts.
    if (store) {
        auto s = session::Store::New(Ctx::background(), *store);
        if (s)
            sessions = std::move(*s);
        else
            log::printf("sessions: {}", s.error().message());
    }
    // The meter needs a first reading to measure from; when process usage cannot be read, it
    // starts at 0 seconds.
    double cpu_now = 0;
    if (auto u = read_process_usage()) cpu_now = u->cpu_seconds;
    cpuMeter = std::make_unique<CpuMeter>(cpu_now);
    // Made last, since it uses `background` and its callback uses this object. Results arrive from
    // background work, so both must stay valid until that work has ended.
    hookRunner = std::make_unique<hooks::Runner>(background, [this](const auto& results) { log_hook_results(results); });
}

Handlers::~Handlers() {
    // A language server start or an MCP server's handshake under way fails at once; then
    // request work (hook runs, language server syncs and MCP reconciliations among it) ends
    // before the members it uses go.
    stop_lsp();
    mcpMgr->StopAll();
    // Members are destroyed in reverse order of declaration, so hookRunner and sessions would go
    // before `background`. Stopping the tasks here, while every member still exists, keeps them
    // from using a destroyed one.
    background.Stop();
}

// The order of the steps counts: the gate takes the router and the access control, register_routes
// sets body limits on the gate, and the listener takes the finished handler chain. The port is
// part of the session name, so port 8080 gives kilnworth_session_8080 and servers on different
// ports use different names.
Server::Server(int port, const ServerOptions& opts)
    : handlers_(std::make_unique<Handlers>(opts)),
      access_(std::make_unique<AccessControl>(opts.api_key, "kilnworth_session_" + std::to_string(port))) {
    net::SiteGuardOptions site;
    site.hostname = opts.hostname;
    if (opts.cfg) {
        site.allowed_hosts = opts.cfg->auth.allowed_hosts;
        site.allowed_origins = opts.cfg->auth.cors_origins;
    }
    gate_ = std::make_unique<RequestGate>(router_, *access_, std::move(site));
    // getenv gives null when the variable is unset, hence the test before the string is made. Only
    // the exact value 1 turns the development pages on.
    const char* dev = std::getenv("KILNWORTH_DEV");
    register_routes(dev && std::string(dev) == "1", opts);

    net::Handler chain = net::with_request_log(router_.as_handler());
    if (!opts.api_key.empty()) {
        log::printf("API auth enabled — every request but the page, /health and the login needs the key "
                    "(Authorization: Bearer <key>, or the page's login)");
    } else {
        log::printf("API auth disabled — no API key is configured, so anyone who can reach port {} can use "
                    "the API, including its shell and file tools; set auth.api_key to require a key",
                    port);
    }
    // Added after the request log, so with profiling on the slow log is the outermost wrapper.
    if (opts.profiling) chain = net::with_slow_log(std::move(chain));

    // An explicit listen address wins over the port; otherwise port 8080 becomes ":8080".
    addr_ = opts.listen_addr.empty() ? ":" + std::to_string(port) : opts.listen_addr;
    net::ServerOptions serving;
    serving.max_connections_per_client = opts.max_connections_per_client;
    // The hook keeps a raw pointer to the gate. gate_ is declared before http_, so the listener is
    // destroyed first and the pointer outlasts it.
    serving.header_gate = [gate = gate_.get()](net::Request& r, net::ResponseWriter& w) { return gate->decide(r, w); };
    http_ = std::make_unique<net::HttpServer>(addr_, std::move(chain), serving);
}

// Defined here because the header only forward-declares AccessControl and RequestGate, and
// unique_ptr needs the complete types to delete them.
Server::~Server() = default;

void Server::register_routes(bool dev, const ServerOptions& opts) {
    Handlers* h = handlers_.get();
    // Binds a member function to the one handler set. The inner lambda copies `h` and `fn`,
    // because it is kept by the router long after this call's parameters are gone.
    auto route = [&](const char* pattern, void (Handlers::*fn)(net::Request&, net::ResponseWriter&)) {
        router_.handle(pattern, [h, fn](net::Request& r, net::ResponseWriter& w) { (h->*fn)(r, w); });
    };
    route("GET /health", &Handlers::Health);
    route("GET /v1/nodes", &Handlers::ListNodes);
    route("POST /api/nodes/attach", &Handlers::AttachNode);
    route("POST /api/nodes/discover", &Handlers::DiscoverNodes);
    route("POST /v1/nodes/register", &Handlers::RegisterNode);
    route("POST /v1/nodes/heartbeat", &Handlers::Heartbeat);
    route("DELETE /v1/nodes/{id}", &Handlers::DeregisterNode);
    route("GET /v1/nodes/{id}/models", &Handlers::ListNodeModels);
    route("POST /v1/nodes/{id}/model", &Handlers::SwapNodeModel);
    route("POST /v1/nodes/{id}/restart", &Handlers::RestartNode);
    route("POST /v1/nodes/{id}/dispatch", &Handlers::DispatchNode);
    route("POST /v1/chat/completions", &Handlers::ChatCompletions);
    route("GET /v1/models", &Handlers::ListModels);
    route("GET /v1/models/", &Handlers::GetModel);  // ids may hold "/" (org/model)
    route("POST /v1/embeddings", &Handlers::Embeddings);
    route("POST /v1/completions", &Handlers::TextCompletions);
    route("POST /v1/responses", &Handlers::Responses);
    // One prefix pattern per method catches /v1 paths without a route of their own. Specific /v1
    // routes are also added after this loop, so the table counts on the more specific pattern
    // winning, whatever the order.
    for (const char* pattern : {"GET /v1/", "POST /v1/", "PUT /v1/", "PATCH /v1/", "DELETE /v1/"})
        route(pattern, &Handlers::UnknownOpenAIRoute);
    route("POST /v1/code/completions", &Handlers::CodeCompletions);
    route("POST /v1/agent/run", &Handlers::AgentRun);
    route("POST /api/agent/apply-edits", &Handlers::ApplyEdits);
    route("GET /api/compaction", &Handlers::ListCompaction);
    route("GET /v1/events", &Handlers::ListEvents);
    route("GET /api/providers", &Handlers::ListProviders);
    route("POST /api/providers", &Handlers::AddProvider);
    route("DELETE /api/providers/{name}", &Handlers::DeleteProvider);
    route("POST /api/providers/{name}/activate", &Handlers::ActivateProvider);
    route("POST /api/providers/{name}/model", &Handlers::UpdateProviderModel);
    route("POST /api/providers/verify", &Handlers::VerifyProvider);
    route("POST /api/providers/models", &Handlers::ListProviderModels);
    route("POST /api/provider", &Handlers::SetProvider);
    route("GET /api/tasks", &Handlers::ListTasks);
    route("GET /api/cache/stats", &Handlers::GetCacheStats);
    route("POST /api/cache/clear", &Handlers::ClearCache);
    route("POST /api/cache/cleanup", &Handlers::CleanupCache);
    route("GET /api/activity", &Handlers::ListActivity);
    route("POST /api/activity", &Handlers::IngestActivity);
    route("GET /api/debug", &Handlers::DebugStatus);
    route("POST /api/debug", &Handlers::SetDebug);
    route("GET /api/memo", &Handlers::GetMemos);
    route("POST /api/memo", &Handlers::AddMemo);
    route("DELETE /api/memo/{id}", &Handlers::DeleteMemo);
    route("GET /api/tools", &Handlers::ListTools);
    route("POST /api/tools/execute", &Handlers::ExecuteTool);
    route("POST /api/memory", &Handlers::AddMemory);
    route("GET /api/memory/search", &Handlers::SearchMemory);
    route("GET /api/workspace/info", &Handlers::WorkspaceInfoHandler);
    route("GET /api/workspace/tree", &Handlers::WorkspaceTree);
    route("GET /api/workspace/file", &Handlers::WorkspaceReadFile);
    route("GET /api/workspace/file/mtime", &Handlers::WorkspaceFileModTime);
    route("PUT /api/workspace/file", &Handlers::WorkspaceWriteFile);
    route("POST /api/workspace/index", &Handlers::WorkspaceIndex);
    route("GET /api/workspace/search", &Handlers::WorkspaceSearch);
    route("POST /api/workspace/replace/preview", &Handlers::WorkspaceReplacePreview);
    route("POST /api/workspace/replace/apply", &Handlers::WorkspaceReplaceApply);
    route("GET /api/workspace/files", &Handlers::WorkspaceFiles);
    route("POST /api/workspace/root", &Handlers::WorkspaceSetRoot);
    route("POST /api/workspace/close", &Handlers::WorkspaceClose);
    route("POST /api/workspace/trust", &Handlers::WorkspaceTrust);
    route("GET /api/workspace/recent", &Handlers::WorkspaceRecent);
    route("GET /api/folders", &Handlers::BrowseFolders);
    route("POST /api/workspace/create", &Handlers::WorkspaceCreate);
    route("POST /api/workspace/rename", &Handlers::WorkspaceRename);
    route("POST /api/workspace/delete", &Handlers::WorkspaceDelete);
    route("GET /api/ui/prefs", &Handlers::GetUIPrefs);
    route("PUT /api/ui/prefs", &Handlers::SetUIPrefs);
    route("GET /api/rules/global", &Handlers::GetGlobalRules);
    route("PUT /api/rules/global", &Handlers::SetGlobalRules);
    route("GET /api/git/status", &Handlers::GitStatus);
    route("GET /api/git/diff", &Handlers::GitDiff);
    route("POST /api/git/stage", &Handlers::GitStage);
    route("POST /api/git/unstage", &Handlers::GitUnstage);
    route("POST /api/git/discard", &Handlers::GitDiscard);
    route("GET /api/git/show", &Handlers::GitShow);
    route("POST /api/git/commit", &Handlers::GitCommit);
    route("GET /api/git/branches", &Handlers::GitBranches);
    route("POST /api/git/switch", &Handlers::GitSwitch);
    route("POST /api/git/branch", &Handlers::GitCreateBranch);
    route("POST /api/terminal/start", &Handlers::TerminalStart);
    route("POST /api/terminal/{id}/kill", &Handlers::TerminalKill);
    route("GET /api/skills", &Handlers::ListSkills);
    route("POST /api/skills", &Handlers::SaveSkill);
    route("GET /api/sessions", &Handlers::ListSessions);
    // This path also fits "GET /api/sessions/{id}" with the id "search", so the literal segment
    // has to win over the placeholder.
    route("GET /api/sessions/search", &Handlers::SearchSessions);
    route("POST /api/sessions", &Handlers::CreateSession);
    route("GET /api/sessions/{id}", &Handlers::GetSession);
    route("PATCH /api/sessions/{id}", &Handlers::UpdateSession);
    route("DELETE /api/sessions/{id}", &Handlers::DeleteSession);
    route("PUT /api/sessions/{id}/messages", &Handlers::SaveSessionMessages);
    route("GET /api/sessions/{id}/usage", &Handlers::SessionUsage);
    route("POST /api/sessions/{id}/compact", &Handlers::SessionCompact);
    route("GET /api/terminal/{id}", &Handlers::TerminalWS);
    route("GET /api/lsp/status", &Handlers::LSPStatus);
    route("POST /api/lsp/open", &Handlers::LSPOpen);
    route("POST /api/lsp/change", &Handlers::LSPChange);
    route("GET /api/lsp/diagnostics", &Handlers::LSPDiagnostics);
    route("POST /api/lsp/hover", &Handlers::LSPHover);
    route("POST /api/lsp/definition", &Handlers::LSPDefinition);
    route("POST /api/lsp/declaration", &Handlers::LSPDeclaration);
    route("POST /api/lsp/type-definition", &Handlers::LSPTypeDefinition);
    route("POST /api/lsp/references", &Handlers::LSPReferences);
    route("POST /api/lsp/rename/preview", &Handlers::LSPRenamePreview);
    route("POST /api/lsp/rename/apply", &Handlers::LSPRenameApply);
    route("GET /api/lsp/symbols", &Handlers::LSPSymbols);
    route("POST /api/lsp/code-actions", &Handlers::LSPCodeActions);
    route("POST /api/lsp/organize-imports", &Handlers::LSPOrganizeImports);
    route("POST /api/lsp/format", &Handlers::LSPFormat);
    route("GET /api/ws/nodes", &Handlers::ListWSNodes);
    route("GET /metrics", &Handlers::Metrics);
    route("GET /api/system/stats", &Handlers::SystemStats);
    route("GET /api/system/version", &Handlers::SystemVersion);
    route("GET /api/cluster/status", &Handlers::ClusterStatus);
    route("POST /api/stress", &Handlers::RunStress);
    route("GET /ws/join", &Handlers::JoinWSNode);
    route("GET /api/mcp/servers", &Handlers::GetMCPServers);
    route("PUT /api/mcp/servers", &Handlers::SetMCPServers);
    route("GET /", &Handlers::ServeAppUI);
    route("GET /assets/", &Handlers::ServeAsset);
    // The login routes work on the access control and not on the handler set.
    register_auth_routes(router_, *access_);

    // Bodies larger than the default: conversations, and files with their JSON escaping.
    uint64_t file_body = kDefaultBodyLimit;
    if (opts.cfg) file_body = std::max<uint64_t>(file_body, 6 * static_cast<uint64_t>(opts.cfg->workspace.max_file_bytes) + (64 << 10));
    // The patterns are spelled as in the route table, so a route changed there needs the same
    // change here. The larger limit is taken because these bodies may carry whole files too.
    for (const char* pattern : {"POST /v1/chat/completions", "POST /v1/responses", "POST /v1/embeddings",
                                "POST /v1/completions", "POST /v1/agent/run", "PUT /api/sessions/{id}/messages",
                                "POST /api/agent/apply-edits"})
        gate_->set_body_limit(pattern, std::max(kConversationBodyLimit, file_body));
    gate_->set_body_limit("PUT /api/workspace/file", file_body);
    if (dev) {
        router_.handle("GET /chat", dev_page("chat.html"));
        router_.handle("GET /code", dev_page("code.html"));
        router_.handle("GET /memo", dev_page("memo.html"));
        router_.handle("GET /node", dev_page("node.html"));
        router_.handle("GET /debug", dev_page("debug.html"));
        router_.handle("GET /dashboard", dev_page("dashboard.html"));
    }
}

Status Server::Listen() { return http_->listen(); }

// Works with or without an earlier Listen. A failed bind is returned before the listening line is
// logged.
Status Server::Start() {
    // Bound before the line is written: whoever waits for it may connect at once.
    if (!http_->listening()) {
        if (Status st = http_->listen(); !st) return st;
    }
    log::printf("kilnworth listening on {}", addr_);
    return http_->serve();
}

Status Server::Shutdown(const Ctx& ctx) {
    // The language server and the MCP servers stop before the listener; joined nodes are
    // let go so that their connections do not hold the shutdown up.
    handlers_->stop_lsp();
    // stop_lsp and StopAll run again in the Handlers destructor, so both have to bear a second
    // call.
    handlers_->mcpMgr->StopAll();
    // Null when the server was built without a registry.
    if (handlers_->wsMgr) handlers_->wsMgr->CloseAll();
    return http_->shutdown(ctx);
}

}  // namespace kw::api
