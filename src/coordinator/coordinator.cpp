#include "coordinator/coordinator.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/server.h"
#include "cache/cache.h"
#include "memory/vector_store.h"
#include "workspace/fs.h"
#include "base/gotext.h"
#include "base/fsutil.h"
#include "base/log.h"
#include "coordinator/chat_tools.h"
#include "coordinator/listen_address.h"
#include "coordinator/local_node.h"
#include "coordinator/prewarm.h"
#include "dispatch/dispatcher.h"
#include "dispatch/pool.h"
#include "dispatch/remote.h"
#include "net/http_server.h"
#include "registry/registry.h"
#include "store/store.h"

namespace kw::coordinator {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kModelCallTimeout = std::chrono::seconds(120);
// Idle connections the model-call client keeps, in total and per model server.
constexpr int kModelConnsKept = 1024;

// The provider section with the secrets file's remotes after the configuration's own.
// The shared configuration record is left alone: it is written back to config.yaml, which
// must never receive the keys kept in the owner-only secrets file.
config::ProviderConfig merge_secrets(const config::Config& cfg) {
    config::ProviderConfig merged = cfg.provider;
    auto secrets = config::LoadSecrets(cfg.secrets_file);
    if (!secrets) {
        log::printf("secrets: {}", secrets.error().message());
        return merged;
    }
    if (!secrets->remotes.empty()) {
        merged.remotes.insert(merged.remotes.end(), secrets->remotes.begin(), secrets->remotes.end());
        log::printf("loaded {} provider(s) from {}", secrets->remotes.size(), cfg.secrets_file);
    }
    if (!secrets->default_name.empty()) merged.remote_default = secrets->default_name;
    return merged;
}

void log_providers(const config::Config& cfg, const dispatch::Remote& remote) {
    if (std::string abs = absolute_path(cfg.secrets_file); !cfg.secrets_file.empty() && !abs.empty())
        log::printf("secrets file: {}", abs);
    for (const auto& p : remote.Describe())
        log::printf("  provider {}: {}{}", quote(p.Name), p.HasKey ? "key ok" : "no key", p.Default ? " (default)" : "");
}

}  // namespace

std::string hostname() {
    char buf[256] = "";
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

std::string selfNodeID() { return hostname() + "-local"; }

// Everything Run builds. Held on the heap so that, when shutdown runs out of time, the
// requests still running can keep using it until the process ends.
struct Components {
    std::unique_ptr<store::Store> db;
    std::unique_ptr<registry::Registry> reg;
    std::unique_ptr<memory::VectorStore> mem;  // before the cache, which borrows its embedder
    std::unique_ptr<cache::Cache> cache;
    std::unique_ptr<workspace::FS> wsFS;
    std::unique_ptr<dispatch::Dispatcher> dis;
    std::unique_ptr<dispatch::Remote> remote;
    std::unique_ptr<dispatch::Pool> pool;
    std::unique_ptr<ChatTools> chat_tools;
    std::unique_ptr<poolInvoker> summary_invoker;
    std::unique_ptr<compact::Compactor> compactor;
    std::unique_ptr<api::Server> server;
};

Status Run(const Ctx& ctx, config::Config& cfg, const RunOptions& options) {
    if (Status st = ensure_api_key(cfg); !st) return st;
    if (cfg.db_retention.d.count() < 0) return Error("db_retention must not be negative");
    auto opened = store::Store::Open(
        cfg.db, {.retention = std::chrono::duration_cast<std::chrono::seconds>(cfg.db_retention.d)});
    if (!opened) return opened.error().wrap("store");
    auto parts = std::make_unique<Components>();
    parts->db = std::move(*opened);
    store::Store* db = parts->db.get();
    // The store is closed on every way out from here on. A request that outlived the
    // shutdown grace period may still try to write; it then gets the closed store's error.
    struct CloseStore {
        store::Store* s;
        ~CloseStore() { s->Close(); }
    } close_store{db};
    // The database is ours alone now, so no other coordinator is writing beside these files:
    // what a killed write left behind goes (a secrets file's may hold keys).
    remove_stale_temp_files(cfg.Path);
    remove_stale_temp_files(cfg.secrets_file);

    parts->reg = std::make_unique<registry::Registry>(cfg.offline_after.d);
    registry::Registry& reg = *parts->reg;
    selfRegisterLocal(cfg, reg);
    parts->cache = std::make_unique<cache::Cache>(cache::kExactCapacity, cfg.cache.ttl.d, cfg.cache.enabled);

    net::ClientOptions model_calls;
    model_calls.timeout = kModelCallTimeout;
    // Every chat request holds one connection to its model server while it runs. With 64
    // kept per host, as a general-purpose client keeps, the requests beyond the 64th at
    // once each paid a connect and a close (and left a socket waiting out its time), so
    // throughput fell as the connections grew; keep one for each request that may run.
    model_calls.max_idle_conns = kModelConnsKept;
    model_calls.max_idle_conns_per_host = kModelConnsKept;
    parts->dis = std::make_unique<dispatch::Dispatcher>(reg, net::HttpClient(model_calls), cfg.provider,
                                                       cfg.stall_after.d);
    parts->remote = std::make_unique<dispatch::Remote>(merge_secrets(cfg));
    parts->pool = std::make_unique<dispatch::Pool>(reg, *parts->dis, *parts->remote, cfg.provider.backend);
    dispatch::Pool& pool = *parts->pool;
    log_providers(cfg, *parts->remote);

    auto chains = load_chains(cfg, *parts->dis, pool);
    if (!chains) return chains.error();
    parts->chat_tools = std::move(*chains);

    parts->mem = memory::VectorStore::New(cfg.memory.enabled, cfg.memory.dir, cfg.provider.ollama_url);
    if (cfg.cache.semantic) {
        double threshold = cfg.cache.semantic_threshold > 0 ? cfg.cache.semantic_threshold : cache::kDefaultThreshold;
        parts->cache->SetEmbedder(parts->mem.get(), threshold, cache::kSemanticCapacity);
        log::printf("semantic cache enabled (threshold={:.2f})", threshold);
    }

    auto fs = workspace::FS::NewFS({cfg.workspace.root, cfg.workspace.max_file_bytes, cfg.workspace.deny_paths});
    if (!fs) return fs.error().wrap("workspace");
    parts->wsFS = std::move(*fs);
    if (workspace::Enabled(parts->wsFS.get())) log::printf("workspace root: {}", workspace::Root(parts->wsFS.get()));

    // The trust test belongs to the handler set, which exists by the time any plan runs.
    Components* p = parts.get();
    registerTools(*parts->chat_tools, cfg, parts->mem.get(), parts->wsFS.get(), [p] {
        return p->server && p->server->handlers().isTrusted(workspace::Root(p->wsFS.get()));
    });

    // Summaries go through the pool with no provider named; recall embeds through the vector
    // memory, which embeds whether or not it is enabled.
    parts->summary_invoker = std::make_unique<poolInvoker>(pool, "");
    parts->compactor =
        std::make_unique<compact::Compactor>(cfg.compaction, parts->summary_invoker.get(), parts->mem.get());

    api::ServerOptions sopts;
    sopts.reg = &reg;
    sopts.cache = parts->cache.get();
    sopts.wsFS = parts->wsFS.get();
    sopts.mem = parts->mem.get();
    sopts.dis = parts->dis.get();
    sopts.pool = &pool;
    sopts.store = db;
    sopts.engine = parts->chat_tools->engine.get();
    sopts.toolReg = parts->chat_tools->registry.get();
    sopts.compactor = parts->compactor.get();
    sopts.api_key = cfg.auth.Key();
    sopts.profiling = cfg.profiling;
    sopts.debug_enabled = cfg.debug.enabled;
    sopts.secrets_file = cfg.secrets_file;
    sopts.code = cfg.code;
    sopts.cfg = &cfg;
    sopts.hostname = hostname();
    sopts.listen_addr = options.listen_addr.empty() ? listen_address(cfg.bind_address, cfg.port) : options.listen_addr;
    sopts.max_connections_per_client = cfg.max_connections_per_client;
    sopts.max_terminals = cfg.max_terminals;
    parts->server = std::make_unique<api::Server>(cfg.port, sopts);
    api::Server& server = *parts->server;
    // The Go language server follows the configured folder and its trust, in the background.
    server.handlers().syncLSPWorkspace();
    server.handlers().syncMCPServers();

    // Background loops run under a child of the run context that is cancelled on every
    // way out of Run, and are joined before the components they use go away.
    Ctx loops = ctx.with_cancel();
    std::vector<std::thread> background;
    struct JoinOnExit {
        Ctx& loops;
        std::vector<std::thread>& threads;
        ~JoinOnExit() {
            loops.cancel();
            for (auto& t : threads) t.join();
        }
    } join_background{loops, background};
    // Work that requests started (indexing among it) stops before the components go.
    struct StopRequestWork {
        api::Server& server;
        ~StopRequestWork() { server.handlers().background.Stop(); }
    } stop_request_work{server};
    if (cfg.code.index_on_startup && workspace::Enabled(parts->wsFS.get()) && parts->mem->Enabled()) {
        server.handlers().background.Start("workspace index", [fs = parts->wsFS.get(), mem = parts->mem.get()](
                                                                  const Ctx& c) { workspace::IndexAll(c, fs, mem); });
    }
    background.emplace_back([&] { run_local_node_loop(loops, cfg, reg); });

    // Serving runs in its own thread; a failure other than the normal closed outcome is
    // handed back through this slot.
    std::mutex mu;
    std::condition_variable cv;
    bool server_done = false;
    std::optional<Error> server_error;
    std::thread serve_thread([&] {
        Status st = server.Start();
        std::lock_guard lock(mu);
        if (!st && st.error().message() != net::kServerClosed) server_error = st.error();
        server_done = true;
        cv.notify_all();
    });

    if (cfg.prewarm_model) {
        background.emplace_back([&] {
            PromptRunner run = [&](const Ctx& c, const std::string& model, const std::string& prompt) -> Result<std::string> {
                auto r = pool.Execute(c, model, prompt, "");
                if (!r) return r.error();
                return std::move(r->Content);
            };
            run_logged("prewarm", [&] { prewarmCoordinator(loops, cfg, run, reg); });
        });
    }

    {
        std::unique_lock lock(mu);
        ctx.wait_until_pred(cv, lock, [&] { return server_done; });
        if (server_error) {
            lock.unlock();
            serve_thread.join();
            return *server_error;
        }
    }

    Ctx deadline = Ctx::background().with_timeout(kShutdownGrace);
    Status st = server.Shutdown(deadline);
    serve_thread.join();
    if (!st) {
        (void)parts.release();  // requests still running keep using them until the process ends
        return st;
    }
    return {};
}

}  // namespace kw::coordinator
