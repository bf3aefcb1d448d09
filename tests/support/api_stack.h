#pragma once
// The coordinator's components wired as Run wires them, serving on a loopback port inside
// the test process, with a temporary database.

#include <functional>
#include <memory>
#include <thread>

#include "api/server.h"
#include "cache/cache.h"
#include "compact/compact.h"
#include "coordinator/chat_tools.h"
#include "workspace/fs.h"
#include "dispatch/dispatcher.h"
#include "dispatch/pool.h"
#include "dispatch/remote.h"
#include "memory/vector_store.h"
#include "registry/registry.h"
#include "store/store.h"
#include "support/child_process.h"

namespace kw::testing {

class ApiStack {
public:
    // `adjust` may change the server's options before it is built.
    explicit ApiStack(config::Config cfg = {}, const std::function<void(api::ServerOptions&)>& adjust = {});
    ~ApiStack();

    int port() const { return server->port(); }
    // Registers a node served by a model server at `port` (Ollama-style unless `backend`).
    void add_node(const std::string& id, int port, std::vector<std::string> models = {"llama3:8b"},
                  const std::string& backend = "");

    config::Config cfg;
    TempDir dir;
    std::unique_ptr<store::Store> db;
    std::unique_ptr<cache::Cache> cache;
    std::unique_ptr<workspace::FS> wsFS;
    registry::Registry reg{std::chrono::seconds(15)};
    std::unique_ptr<dispatch::Dispatcher> dis;
    std::unique_ptr<dispatch::Remote> remote;
    std::unique_ptr<dispatch::Pool> pool;
    std::unique_ptr<coordinator::ChatTools> chat_tools;  // chains, planner and tools
    // The compactor's embedder only (kept in memory); the handlers get no vector memory.
    std::unique_ptr<memory::VectorStore> embedder;
    std::unique_ptr<coordinator::poolInvoker> summary_invoker;
    std::unique_ptr<compact::Compactor> compactor;
    std::unique_ptr<api::Server> server;

private:
    std::thread serving_;
};

}  // namespace kw::testing
