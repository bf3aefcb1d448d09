#include "coordinator/chat_tools.h"

#include "dispatch/dispatcher.h"
#include "dispatch/pool.h"
#include "tools/labels.h"
#include "workspace/fs.h"

namespace kw::coordinator {

Result<std::string> poolInvoker::Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt) {
    auto r = pool_.Execute(ctx, model, prompt, provider_);
    if (!r) return r.error();
    return std::move(r->Content);
}

Result<std::string> dispatcher_invoker::Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt) {
    return dis_.Invoke(ctx, model, prompt);
}

Result<chain::ToolExecResult> toolAdapter::Execute(const Ctx& ctx, const std::string& name,
                                                   const nlohmann::json& params) {
    const bool trusted = trusted_ && trusted_();
    if (tools::needs_trusted_workspace(name) && reg_.Has(name) && !trusted)
        return chain::ToolExecResult{false, "", tools::untrusted_tool_message(name)};
    if (tools::is_mcp_tool(name) && reg_.Has(name) && workspace::Enabled(fs_) && !trusted)
        return chain::ToolExecResult{false, "", tools::untrusted_tool_message(name)};
    auto r = reg_.Execute(ctx, name, params);
    if (!r) return r.error();
    return chain::ToolExecResult{r->success, r->output, r->error};
}

Result<std::unique_ptr<ChatTools>> load_chains(const config::Config& cfg, const dispatch::Dispatcher& dis,
                                              dispatch::Pool& pool) {
    auto ct = std::make_unique<ChatTools>();
    ct->loader = std::make_unique<chain::Loader>(cfg.chain.dir);
    if (Status st = ct->loader->loadAll(); !st) return st.error().wrap("chain loader");
    ct->chain_invoker = std::make_unique<dispatcher_invoker>(dis);
    ct->engine = std::make_unique<chain::Engine>(*ct->loader, ct->chain_invoker.get(), cfg.chain.default_chain);
    ct->planner_invoker = std::make_unique<poolInvoker>(pool, cfg.planner.provider);
    ct->planner = std::make_unique<chain::Planner>(cfg.planner.enabled, cfg.planner.model, ct->planner_invoker.get());
    ct->engine->SetPlanner(ct->planner.get());
    return ct;
}

tools::WebConfig web_config(const config::Config& cfg) {
    tools::WebConfig web;
    if (!cfg.tools.search_url.empty()) web.search_base_url = cfg.tools.search_url;
    web.allow_hosts = cfg.tools.allow_hosts;
    return web;
}

void registerTools(ChatTools& ct, const config::Config& cfg, memory::VectorStore* mem, workspace::FS* fs,
                   std::function<bool()> trusted) {
    ct.registry = std::make_unique<tools::Registry>();
    tools::RegisterBuiltins(*ct.registry, mem, nullptr, web_config(cfg));
    tools::RegisterWorkspaceTools(*ct.registry, fs);
    tools::RegisterGitTools(*ct.registry, [fs] { return workspace::Root(fs); });
    ct.executor = std::make_unique<toolAdapter>(*ct.registry, fs, std::move(trusted));
    ct.engine->SetToolExecutor(ct.executor.get());
}

}  // namespace kw::coordinator
