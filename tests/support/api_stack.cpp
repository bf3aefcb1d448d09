#include "support/api_stack.h"

namespace kw::testing {

ApiStack::ApiStack(config::Config c, const std::function<void(api::ServerOptions&)>& adjust) : cfg(std::move(c)) {
    // Files the server may write stay in the stack's own folder.
    if (cfg.Path.empty()) cfg.Path = dir.file("config.yaml");
    if (cfg.secrets_file == ".secrets.yaml") cfg.secrets_file = dir.file(".secrets.yaml");
    db = std::move(*store::Store::Open(dir.file("kw.db")));
    cache = std::make_unique<cache::Cache>(cache::kExactCapacity, cfg.cache.ttl.d, cfg.cache.enabled);
    wsFS = std::move(*workspace::FS::NewFS({cfg.workspace.root, cfg.workspace.max_file_bytes, cfg.workspace.deny_paths}));
    dis = std::make_unique<dispatch::Dispatcher>(reg, net::HttpClient(), cfg.provider);
    remote = std::make_unique<dispatch::Remote>(cfg.provider);
    pool = std::make_unique<dispatch::Pool>(reg, *dis, *remote, cfg.provider.backend);
    if (cfg.chain.dir == "chains") cfg.chain.dir = dir.file("chains");
    auto chains = coordinator::load_chains(cfg, *dis, *pool);
    if (!chains) throw std::runtime_error("api stack: " + chains.error().message());
    chat_tools = std::move(*chains);
    coordinator::registerTools(*chat_tools, cfg, nullptr, wsFS.get(), [this] {
        return server && server->handlers().isTrusted(workspace::Root(wsFS.get()));
    });
    embedder = memory::VectorStore::New(cfg.memory.enabled, "", cfg.provider.ollama_url);
    summary_invoker = std::make_unique<coordinator::poolInvoker>(*pool, "");
    compactor = std::make_unique<compact::Compactor>(cfg.compaction, summary_invoker.get(), embedder.get());
    api::ServerOptions opts;
    opts.reg = &reg;
    opts.dis = dis.get();
    opts.pool = pool.get();
    opts.store = db.get();
    opts.engine = chat_tools->engine.get();
    opts.toolReg = chat_tools->registry.get();
    opts.compactor = compactor.get();
    opts.cache = cache.get();
    opts.wsFS = wsFS.get();
    opts.secrets_file = cfg.secrets_file;
    opts.debug_enabled = cfg.debug.enabled;
    opts.cfg = &cfg;
    opts.code = cfg.code;
    opts.listen_addr = "127.0.0.1:0";
    opts.api_key = cfg.auth.Key();
    opts.max_terminals = cfg.max_terminals;
    if (adjust) adjust(opts);
    server = std::make_unique<api::Server>(0, opts);
    if (!server->Listen().ok()) throw std::runtime_error("api stack: listen failed");
    serving_ = std::thread([this] { (void)server->Start(); });
    server->handlers().syncLSPWorkspace();
    server->handlers().syncMCPServers();
}

ApiStack::~ApiStack() {
    (void)server->Shutdown(Ctx::background().with_timeout(std::chrono::seconds(5)));
    serving_.join();
    db->Close();
}

void ApiStack::add_node(const std::string& id, int port, std::vector<std::string> models, const std::string& backend) {
    registry::Node n;
    n.ID = id;
    n.Address = "127.0.0.1:" + std::to_string(port);
    n.Models = std::move(models);
    n.Backend = backend;
    reg.Register(n);
}

}  // namespace kw::testing
