#pragma once
// The coordinator's HTTP surface: the handler set that every endpoint belongs to, its
// construction, the route table and the middleware around it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity.h"
#include "base/background.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json_out.h"
#include "base/proc_stats.h"
#include "config/config.h"
#include "net/http.h"
#include "net/http_server.h"
#include "net/router.h"

namespace kw::store {
class Store;
struct Task;
struct Event;
}
namespace kw::registry {
class Registry;
}
namespace kw::cache {
class Cache;
}
namespace kw::memory {
class VectorStore;
}
namespace kw::workspace {
class FS;
struct ReplaceResult;
}
namespace kw::lsp {
class Client;
class ServerPool;
}
namespace kw::dispatch {
class Dispatcher;
class Pool;
struct ChatCall;
}
namespace kw::terminal {
class Manager;
}
namespace kw::tools {
class Registry;
}
namespace kw::chain {
class Engine;
}
namespace kw::compact {
class Compactor;
}
namespace kw::browser {
class WSManager;
struct Contribution;
}
namespace kw::mcpclient {
class Manager;
}
namespace kw::session {
class Store;
}
namespace kw::hooks {
class Runner;
struct HookResult;
}

namespace kw::api {

struct ServerOptions {
    workspace::FS* wsFS = nullptr;
    cache::Cache* cache = nullptr;
    memory::VectorStore* mem = nullptr;
    registry::Registry* reg = nullptr;
    dispatch::Dispatcher* dis = nullptr;
    dispatch::Pool* pool = nullptr;
    store::Store* store = nullptr;
    chain::Engine* engine = nullptr;
    tools::Registry* toolReg = nullptr;
    compact::Compactor* compactor = nullptr;  // none: prompts are never compacted
    std::string api_key;  // empty: no key
    bool profiling = false;
    bool debug_enabled = true;
    std::string secrets_file;
    config::CodeConfig code;
    config::Config* cfg = nullptr;  // the shared record; changed only under Handlers::cfgMu
    std::string hostname;           // this machine's name, accepted in Host headers
    // Listen address; empty means ":<port>" on all interfaces.
    std::string listen_addr;
    // Connections one client address may hold at once.
    int max_connections_per_client = 256;
    // Terminals open at once, and how long one may go without a browser attached.
    int max_terminals = 32;
    Clock::duration terminal_idle_timeout = std::chrono::minutes(1);
};

// Every endpoint is an operation of this set and reaches the components through it.
struct ChatRequest;
struct HybridOutcome;
class ChatDelivery;
class CompactionLog;

class Handlers {
public:
    explicit Handlers(const ServerOptions& opts);
    ~Handlers();

    void Health(net::Request& r, net::ResponseWriter& w);
    void ServeAppUI(net::Request& r, net::ResponseWriter& w);
    void ServeAsset(net::Request& r, net::ResponseWriter& w);

    // Events, tasks and memos.
    void ListEvents(net::Request& r, net::ResponseWriter& w);
    void ListTasks(net::Request& r, net::ResponseWriter& w);
    void GetMemos(net::Request& r, net::ResponseWriter& w);
    void AddMemo(net::Request& r, net::ResponseWriter& w);
    void DeleteMemo(net::Request& r, net::ResponseWriter& w);

    // Nodes.
    void ListNodes(net::Request& r, net::ResponseWriter& w);
    void AttachNode(net::Request& r, net::ResponseWriter& w);
    void DiscoverNodes(net::Request& r, net::ResponseWriter& w);
    void RegisterNode(net::Request& r, net::ResponseWriter& w);
    void Heartbeat(net::Request& r, net::ResponseWriter& w);
    void DeregisterNode(net::Request& r, net::ResponseWriter& w);
    void ListNodeModels(net::Request& r, net::ResponseWriter& w);
    void SwapNodeModel(net::Request& r, net::ResponseWriter& w);
    void RestartNode(net::Request& r, net::ResponseWriter& w);
    void DispatchNode(net::Request& r, net::ResponseWriter& w);
    void ListWSNodes(net::Request& r, net::ResponseWriter& w);

    // Chat and models.
    void ChatCompletions(net::Request& r, net::ResponseWriter& w);
    void ListModels(net::Request& r, net::ResponseWriter& w);
    void GetModel(net::Request& r, net::ResponseWriter& w);
    // The rest of OpenAI's API that clients use: embeddings, text completions (editors'
    // autocomplete) and the Responses API; any other /v1 path is answered in OpenAI's
    // error shape.
    void Embeddings(net::Request& r, net::ResponseWriter& w);
    void TextCompletions(net::Request& r, net::ResponseWriter& w);
    void Responses(net::Request& r, net::ResponseWriter& w);
    void UnknownOpenAIRoute(net::Request& r, net::ResponseWriter& w);
    // The coding agent on the open workspace, and the writing of edits a user accepted.
    void AgentRun(net::Request& r, net::ResponseWriter& w);
    void ApplyEdits(net::Request& r, net::ResponseWriter& w);
    // Inline code completion at the editor's cursor.
    void CodeCompletions(net::Request& r, net::ResponseWriter& w);
    // The latest compaction report of every client.
    void ListCompaction(net::Request& r, net::ResponseWriter& w);
    // A saved session's size against the budget, and a trial compaction of it that changes
    // nothing stored.
    void SessionUsage(net::Request& r, net::ResponseWriter& w);
    void SessionCompact(net::Request& r, net::ResponseWriter& w);

    // Tools.
    void ListTools(net::Request& r, net::ResponseWriter& w);
    void ExecuteTool(net::Request& r, net::ResponseWriter& w);

    // Outside MCP servers.
    void GetMCPServers(net::Request& r, net::ResponseWriter& w);
    void SetMCPServers(net::Request& r, net::ResponseWriter& w);
    // Brings the running MCP servers in line with the configured list in the background;
    // never waits for the outcome.
    void syncMCPServers();
    // WebSocket nodes joining (GET /ws/join).
    void JoinWSNode(net::Request& r, net::ResponseWriter& w);

    // Response cache and vector memory.
    void GetCacheStats(net::Request& r, net::ResponseWriter& w);
    void ClearCache(net::Request& r, net::ResponseWriter& w);
    void CleanupCache(net::Request& r, net::ResponseWriter& w);
    void AddMemory(net::Request& r, net::ResponseWriter& w);
    void SearchMemory(net::Request& r, net::ResponseWriter& w);

    // The open folder, its files, rules and the editor preferences.
    void WorkspaceInfoHandler(net::Request& r, net::ResponseWriter& w);
    void WorkspaceTree(net::Request& r, net::ResponseWriter& w);
    void WorkspaceReadFile(net::Request& r, net::ResponseWriter& w);
    void WorkspaceFileModTime(net::Request& r, net::ResponseWriter& w);
    void WorkspaceWriteFile(net::Request& r, net::ResponseWriter& w);
    void WorkspaceIndex(net::Request& r, net::ResponseWriter& w);
    void WorkspaceSearch(net::Request& r, net::ResponseWriter& w);
    void WorkspaceReplacePreview(net::Request& r, net::ResponseWriter& w);
    void WorkspaceReplaceApply(net::Request& r, net::ResponseWriter& w);
    void WorkspaceFiles(net::Request& r, net::ResponseWriter& w);
    void WorkspaceSetRoot(net::Request& r, net::ResponseWriter& w);
    void WorkspaceClose(net::Request& r, net::ResponseWriter& w);
    void WorkspaceTrust(net::Request& r, net::ResponseWriter& w);
    void WorkspaceRecent(net::Request& r, net::ResponseWriter& w);
    void WorkspaceCreate(net::Request& r, net::ResponseWriter& w);
    void WorkspaceRename(net::Request& r, net::ResponseWriter& w);
    void WorkspaceDelete(net::Request& r, net::ResponseWriter& w);
    void GetUIPrefs(net::Request& r, net::ResponseWriter& w);
    void SetUIPrefs(net::Request& r, net::ResponseWriter& w);
    void GetGlobalRules(net::Request& r, net::ResponseWriter& w);
    // Folder names for the page's folder picker.
    void BrowseFolders(net::Request& r, net::ResponseWriter& w);
    void SetGlobalRules(net::Request& r, net::ResponseWriter& w);

    // Trust and rules, shared with the chat pipeline and later the agent and git.
    bool isTrusted(const std::string& path);
    std::vector<std::string> recentList();
    std::string workspaceRulesText();
    std::string workspaceRulesFile();
    std::string userGlobalRulesPath() const;
    std::string userGlobalRulesText() const;
    // Read again at most once a second (every chat request needs it); changes made through
    // the API show at once.
    std::string fullRulesText();
    void forget_rules_text();
    // Answers the JSON 503 of an unopened workspace; true when it did.
    bool workspaceDisabled(net::ResponseWriter& w);

    // Git on the open folder.
    void GitStatus(net::Request& r, net::ResponseWriter& w);
    void GitDiff(net::Request& r, net::ResponseWriter& w);
    void GitStage(net::Request& r, net::ResponseWriter& w);
    void GitUnstage(net::Request& r, net::ResponseWriter& w);
    void GitDiscard(net::Request& r, net::ResponseWriter& w);
    void GitShow(net::Request& r, net::ResponseWriter& w);
    void GitCommit(net::Request& r, net::ResponseWriter& w);
    void GitBranches(net::Request& r, net::ResponseWriter& w);
    void GitSwitch(net::Request& r, net::ResponseWriter& w);
    void GitCreateBranch(net::Request& r, net::ResponseWriter& w);

    // Terminals.
    void TerminalStart(net::Request& r, net::ResponseWriter& w);
    void TerminalKill(net::Request& r, net::ResponseWriter& w);
    void TerminalWS(net::Request& r, net::ResponseWriter& w);

    // Operations: metrics, process and build facts, the cluster summary, the load test.
    void Metrics(net::Request& r, net::ResponseWriter& w);
    void SystemStats(net::Request& r, net::ResponseWriter& w);
    void SystemVersion(net::Request& r, net::ResponseWriter& w);
    void ClusterStatus(net::Request& r, net::ResponseWriter& w);
    void RunStress(net::Request& r, net::ResponseWriter& w);

    // The Go language server.
    void LSPStatus(net::Request& r, net::ResponseWriter& w);
    void LSPOpen(net::Request& r, net::ResponseWriter& w);
    void LSPChange(net::Request& r, net::ResponseWriter& w);
    void LSPDiagnostics(net::Request& r, net::ResponseWriter& w);
    void LSPHover(net::Request& r, net::ResponseWriter& w);
    void LSPDefinition(net::Request& r, net::ResponseWriter& w);
    void LSPDeclaration(net::Request& r, net::ResponseWriter& w);
    void LSPTypeDefinition(net::Request& r, net::ResponseWriter& w);
    void LSPReferences(net::Request& r, net::ResponseWriter& w);
    void LSPRenamePreview(net::Request& r, net::ResponseWriter& w);
    void LSPRenameApply(net::Request& r, net::ResponseWriter& w);
    void LSPSymbols(net::Request& r, net::ResponseWriter& w);
    void LSPCodeActions(net::Request& r, net::ResponseWriter& w);
    void LSPOrganizeImports(net::Request& r, net::ResponseWriter& w);
    void LSPFormat(net::Request& r, net::ResponseWriter& w);

    // Starts, restarts or stops the language server in the background so that it runs
    // exactly when a trusted folder holding go.mod is open; never waits for the outcome.
    void syncLSPWorkspace();
    // Tells a running language server the new content of the files a replace rewrote.
    void syncLSPAfterWrite(const Ctx& ctx, const std::vector<workspace::ReplaceResult>& files);
    // Tells a running language server the new content of a file the coordinator wrote
    // (a save, an agent's edit). Files other than Go sources and module files are skipped.
    void sync_lsp_file(const Ctx& ctx, const std::string& path);
    // Tells a running language server that a file or folder was deleted, or renamed.
    void sync_lsp_removed(const Ctx& ctx, const std::string& path);
    void sync_lsp_renamed(const Ctx& ctx, const std::string& from, const std::string& to);
    // Stops the language server for good (coordinator shutdown); later syncs do nothing.
    void stop_lsp();
    // The workspace path the language server knows `path` by, after the file system's checks.
    Result<std::string> lsp_path(const std::string& path) const;
    // Whether the language server runs (its queries get neutral answers otherwise).
    bool lspRunning() const;
    // The running server for `path`'s language, started on this first need when the folder
    // is trusted and of its kind; gopls for Go files and files no server serves; or null.
    lsp::Client* lsp_for(const std::string& path);
    // Inference sources: the backend kind and the remote providers with their keys.
    void ListProviders(net::Request& r, net::ResponseWriter& w);
    void SetProvider(net::Request& r, net::ResponseWriter& w);
    void AddProvider(net::Request& r, net::ResponseWriter& w);
    void VerifyProvider(net::Request& r, net::ResponseWriter& w);
    void ListProviderModels(net::Request& r, net::ResponseWriter& w);
    void ActivateProvider(net::Request& r, net::ResponseWriter& w);
    void UpdateProviderModel(net::Request& r, net::ResponseWriter& w);
    void DeleteProvider(net::Request& r, net::ResponseWriter& w);

    // Skills saved from agent runs.
    void ListSkills(net::Request& r, net::ResponseWriter& w);
    void SaveSkill(net::Request& r, net::ResponseWriter& w);

    // IDE sessions.
    void ListSessions(net::Request& r, net::ResponseWriter& w);
    void SearchSessions(net::Request& r, net::ResponseWriter& w);
    void CreateSession(net::Request& r, net::ResponseWriter& w);
    void GetSession(net::Request& r, net::ResponseWriter& w);
    void UpdateSession(net::Request& r, net::ResponseWriter& w);
    void DeleteSession(net::Request& r, net::ResponseWriter& w);
    void SaveSessionMessages(net::Request& r, net::ResponseWriter& w);

    // Runs the open workspace's hooks for `event` in the background when it is trusted.
    void fireHook(const std::string& event, const std::map<std::string, std::string>& env);

    // Activity and debug recording.
    void ListActivity(net::Request& r, net::ResponseWriter& w);
    void IngestActivity(net::Request& r, net::ResponseWriter& w);
    void DebugStatus(net::Request& r, net::ResponseWriter& w);
    void SetDebug(net::Request& r, net::ResponseWriter& w);

    registry::Registry* reg = nullptr;
    dispatch::Dispatcher* dis = nullptr;
    dispatch::Pool* pool = nullptr;
    store::Store* store = nullptr;
    chain::Engine* engine = nullptr;
    tools::Registry* toolReg = nullptr;
    compact::Compactor* compactor = nullptr;
    std::unique_ptr<CompactionLog> compactionLog;
    std::unique_ptr<activity::Bus> bus;
    cache::Cache* cache = nullptr;
    memory::VectorStore* mem = nullptr;
    workspace::FS* wsFS = nullptr;
    std::string secretsPath;
    config::CodeConfig codeCfg;
    config::Config* cfg = nullptr;
    // Guards every change and save of *cfg and every load-change-save of the secrets file.
    std::mutex cfgMu;
    // How long a key check may wait for a provider's answer.
    Clock::duration verifyBound;
    std::unique_ptr<terminal::Manager> term;
    std::unique_ptr<lsp::Client> lspGopls;
    std::unique_ptr<lsp::ServerPool> lspServers;  // every table entry, gopls as lspGopls
    std::mutex lspMu;  // serialises start, restart and stop decisions; held across a start
    std::unique_ptr<browser::WSManager> wsMgr;     // null without a registry
    std::unique_ptr<mcpclient::Manager> mcpMgr;
    // Work started by requests that outlives them; stopped before the components go.
    BackgroundTasks background;
    std::unique_ptr<session::Store> sessions;  // null when its tables could not be made
    std::unique_ptr<hooks::Runner> hookRunner;  // its workers are tasks of `background`
    // Processor use between two readings of the stats endpoint.
    std::unique_ptr<CpuMeter> cpuMeter;

private:
    struct RulesCache {
        std::mutex mu;
        bool valid = false;  // guarded by mu
        Clock::time_point read_at{};
        std::string text;
    } rules_cache_;
    // The conversation as one prompt, compacted to the token budget when a compactor is
    // built; the report is kept under the request's client.
    std::string compactPrompt(const Ctx& ctx, const ChatRequest& req);
    // The chat stages after the prompt is made, for plain and streamed answers alike.
    void run_chat(net::Request& r, const ChatRequest& req, const std::string& prompt, const std::string& task_id,
                 ChatDelivery& out);
    // The browser nodes' answers to the keyword task for `prompt`; none without nodes.
    std::vector<browser::Contribution> gatherBrowserContributions(const Ctx& ctx, const std::string& prompt);
    // With `call`, the structured chat races; otherwise `text` does.
    Result<HybridOutcome> runHybrid(const Ctx& ctx, const std::string& model, const std::string& text,
                                    const dispatch::ChatCall* call, activity::Emitter* emitter);
    json::Value workspace_info();
    // Answers 503 "sessions unavailable" without a session store; true when it did.
    bool sessions_unavailable(net::ResponseWriter& w);
    void log_hook_results(const std::vector<hooks::HookResult>& results);
    void replace(net::Request& r, net::ResponseWriter& w, bool apply);
    // Saves the configuration file; the caller holds cfgMu. Failures are only logged.
    void save_config_locked(const char* what);
    void record_task(const store::Task& t);
    void logEvent(const store::Event& e);
    // Keeps a non-blank answer in the exact and the semantic cache.
    void store_in_cache(const Ctx& ctx, const std::string& model, const std::string& prompt, const std::string& answer);
    // Brings the language server in line with the open folder; lspMu held.
    void apply_lsp_workspace();

    std::atomic<uint64_t> mcpGeneration_{0};  // orders the background reconciliations
    std::mutex lspClosingMu_;
    bool lspClosing_ = false;  // set by stop_lsp: the language server is not started again
};

class AccessControl;
class RequestGate;

class Server {
public:
    Server(int port, const ServerOptions& opts);
    ~Server();

    // Binds (unless Listen did), logs the listening line and serves until Shutdown; the
    // outcome after Shutdown is an error with net::kServerClosed.
    Status Start();
    // Binds without serving (so callers learn a port-in-use error before going on).
    Status Listen();
    Status Shutdown(const Ctx& ctx);

    int port() const { return http_->port(); }
    const std::string& addr() const { return addr_; }
    Handlers& handlers() { return *handlers_; }
    const net::Router& router() const { return router_; }

private:
    void register_routes(bool dev, const ServerOptions& opts);

    std::string addr_;
    std::unique_ptr<Handlers> handlers_;
    net::Router router_;
    std::unique_ptr<AccessControl> access_;
    std::unique_ptr<RequestGate> gate_;
    std::unique_ptr<net::HttpServer> http_;
};

// Answers `v` as JSON with the given status.
void writeJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& v);
// Answers JSON text that is already encoded.
void writeEncodedJSON(net::ResponseWriter& w, int status, std::string_view body);
// The request body decoded as JSON; on failure answers 400 with the decoder's text and
// returns nothing.
std::optional<nlohmann::json> body_or_400(net::Request& r, net::ResponseWriter& w);
// Sets the headers that keep browsers from caching an answer.
void noStore(net::ResponseWriter& w);
// The request's context bounded to 15 seconds.
Ctx timeoutCtx(const net::Request& r);

}  // namespace kw::api
