#pragma once
// The chain engine, the planner and the tool registry, and the adapters that let them use
// the dispatcher, the pool and each other.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "chain/engine.h"
#include "compact/compact.h"
#include "config/config.h"
#include "tools/builtins.h"

namespace kw::dispatch {
class Dispatcher;
class Pool;
}
namespace kw::memory {
class VectorStore;
}
namespace kw::workspace {
class FS;
}

namespace kw::coordinator {

// Sends a prompt through the pool with a fixed provider choice and returns the answer text.
// The planner and the compactor's summaries ask models through it.
class poolInvoker : public chain::Invoker, public compact::Invoker {
public:
    poolInvoker(dispatch::Pool& pool, std::string provider) : pool_(pool), provider_(std::move(provider)) {}
    Result<std::string> Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt) override;

private:
    dispatch::Pool& pool_;
    std::string provider_;
};

// The dispatcher's plain invoke: healthy registered nodes only, with fail-over.
class dispatcher_invoker : public chain::Invoker {
public:
    explicit dispatcher_invoker(const dispatch::Dispatcher& dis) : dis_(dis) {}
    Result<std::string> Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt) override;

private:
    const dispatch::Dispatcher& dis_;
};

// The tool registry as the engine's tool executor. Plans come from a model, so tools that
// run arbitrary code are refused unless `trusted` says the open workspace is trusted, and
// MCP servers' tools while an open folder is not.
class toolAdapter : public chain::ToolExecutor {
public:
    toolAdapter(const tools::Registry& reg, const workspace::FS* fs, std::function<bool()> trusted)
        : reg_(reg), fs_(fs), trusted_(std::move(trusted)) {}
    Result<chain::ToolExecResult> Execute(const Ctx& ctx, const std::string& name, const nlohmann::json& params) override;
    bool Has(const std::string& name) const override { return reg_.Has(name); }

private:
    const tools::Registry& reg_;
    const workspace::FS* fs_;
    std::function<bool()> trusted_;
};

struct ChatTools {
    std::unique_ptr<chain::Loader> loader;
    std::unique_ptr<chain::Invoker> chain_invoker;
    std::unique_ptr<chain::Invoker> planner_invoker;
    std::unique_ptr<chain::Planner> planner;
    std::unique_ptr<chain::Engine> engine;
    std::unique_ptr<tools::Registry> registry;
    std::unique_ptr<chain::ToolExecutor> executor;
};

// Loads the chain files and builds the engine with its planner. Fails with
// "chain loader: <cause>".
Result<std::unique_ptr<ChatTools>> load_chains(const config::Config& cfg, const dispatch::Dispatcher& dis,
                                              dispatch::Pool& pool);

// The network tools' settings from the configuration.
tools::WebConfig web_config(const config::Config& cfg);

// Builds the tool registry (built-in, workspace and git tools) and hands the engine its
// executor. `trusted` says whether the open workspace is trusted right now.
void registerTools(ChatTools& ct, const config::Config& cfg, memory::VectorStore* mem, workspace::FS* fs,
                   std::function<bool()> trusted);

}  // namespace kw::coordinator
