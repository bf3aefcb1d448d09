/*
 * Keeps a set of clients in line with a wanted list and publishes their tools as handlers in the
 * registry. `Reconcile` drops clients no longer wanted, starts new ones, then lists each running
 * server's tools and replaces its registrations. `StopAll` sets `stopped_`, which `Reconcile`
 * tests each time it takes `mu_` again, so no client is added afterwards. Where both locks are
 * needed, `reconcile_mu_` is taken before `mu_`; the register helpers expect `mu_` to be held.
 */
#include "mcpclient/manager.h"

#include <set>

#include "base/gotext.h"
#include "base/log.h"
#include "tools/registry.h"

namespace kw::mcpclient {

json::Value ServerStatus::to_json() const {
    json::Value v = json::Value::object();
    v["name"] = name;
    v["running"] = running;
    if (!error.empty()) v["error"] = error;
    v["tools"] = tools;
    return v;
}

Manager::Manager(tools::Registry* registry, ManagerTimeouts timeouts) : registry_(registry), timeouts_(timeouts) {}

Manager::~Manager() { StopAll(); }

void Manager::StopAll() {
    std::map<std::string, std::shared_ptr<Client>> clients;
    {
        // Stopped first without the reconcile lock, so a handshake under way ends at once.
        std::lock_guard lock(mu_);
        stopped_ = true;
        clients = clients_;
    }
    for (auto& [name, c] : clients) c->Stop();
    // Waits until a reconciliation under way has returned. The second pass then also reaches a
    // client that the first one found in the map before its start had begun.
    std::lock_guard serial(reconcile_mu_);
    std::lock_guard lock(mu_);
    for (auto& [name, c] : clients_) c->Stop();
}

std::vector<ServerStatus> Manager::Statuses() const {
    std::lock_guard lock(mu_);
    std::vector<ServerStatus> out;
    for (const auto& [name, c] : clients_) {
        auto [running, err] = c->Status();
        auto it = registered_.find(name);
        // A server with no registered tools, for example because listing them failed, counts 0.
        out.push_back({name, running, err, it == registered_.end() ? 0 : static_cast<int>(it->second.size())});
    }
    return out;
}

void Manager::Reconcile(const Ctx& ctx, const std::vector<ServerConfig>& servers, uint64_t generation) {
    std::lock_guard serial(reconcile_mu_);
    if (generation != 0) {
        // With 5 applied, 4 is skipped while 5 runs again; 0 bypasses the check. The number is
        // recorded before the work, so a pass cut short still counts as applied.
        if (generation < applied_generation_) return;
        applied_generation_ = generation;
    }
    // A later entry of the same name wins; the list's order is kept.
    std::map<std::string, ServerConfig> desired;
    std::vector<std::string> order;
    for (const auto& s : servers) {
        if (!desired.count(s.name)) order.push_back(s.name);
        desired[s.name] = s;
    }

    std::vector<std::shared_ptr<Client>> removed;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (desired.count(it->first)) {
                ++it;
                continue;
            }
            // Kept here so that stopping and joining happen after `mu_` is released. The tools
            // must be deregistered before the erase, since `it->first` is passed by reference.
            removed.push_back(it->second);
            deregister_tools(it->first);
            it = clients_.erase(it);
        }
    }
    for (auto& c : removed) c->Stop();
    removed.clear();  // the last reference joins the client's tasks: the child is reaped

    for (const auto& name : order) {
        if (ctx.done()) return;
        const ServerConfig& cfg = desired[name];
        std::shared_ptr<Client> client;
        bool fresh = false;
        {
            std::lock_guard lock(mu_);
            if (stopped_) return;
            // The client enters the map before it starts, so `Statuses` can show it and `StopAll`
            // can stop it during the handshake.
            auto& slot = clients_[name];
            if (!slot) {
                slot = std::make_shared<Client>(name);
                fresh = true;
            }
            client = slot;
        }
        if (fresh) {
            // On failure the client stays in the map: its status remains visible, and later passes
            // treat it as known and do not start it again while its name stays listed.
            if (Status st = client->Start(ctx.with_timeout(timeouts_.handshake), cfg.command, cfg.args); !st) {
                log::printf("mcpclient: {}: {}", name, st.error().message());
                continue;
            }
        }
        if (!client->Status().first) continue;
        // Known servers are listed again on each pass, which picks up changed tools. If listing
        // fails, the earlier registrations stay as they are.
        auto tools = client->ListTools(ctx.with_timeout(timeouts_.list_tools));
        if (!tools) {
            log::printf("mcpclient: {}: list tools: {}", name, tools.error().message());
            continue;
        }
        std::lock_guard lock(mu_);
        if (stopped_) return;
        // Old names become stubs first, then the current ones are registered over them: going from
        // a, b to b, c leaves a as a stub and b, c live.
        deregister_tools(name);
        register_tools(name, client, *tools);
    }
}

void Manager::register_tools(const std::string& server, const std::shared_ptr<Client>& client,
                             const std::vector<ToolDef>& tools) {
    if (!registry_) return;
    std::vector<std::string>& names = registered_[server];
    // Handlers stay in the registry, so a strong reference would keep a removed client and its
    // process alive.
    std::weak_ptr<Client> weak = client;
    const Clock::duration limit = timeouts_.call;
    for (const auto& t : tools) {
        std::string full = server + "/" + t.name;
        // Tool "search" of server "web" is registered as "web/search", but the server is sent the
        // bare "search".
        registry_->Register(full, t.description, [weak, tool = t.name, limit](const Ctx& ctx, const tools::Params& params)
                                                     -> Result<tools::ToolResult> {
            // Holds the client for the length of the call, so one removed meanwhile is destroyed
            // only after the call returns.
            auto c = weak.lock();
            if (!c) return tools::failed("mcpclient: not running");
            auto res = c->CallTool(ctx.with_timeout(limit), tool, params);
            if (!res) return tools::failed(res.error().message());
            if (res->is_error) {
                // The server's own text is kept as output next to the failure, so the caller can
                // see what went wrong.
                tools::ToolResult r = tools::failed("tool " + quote(tool) + " reported an error");
                r.output = res->text;
                return r;
            }
            return tools::succeeded(res->text);
        });
        names.push_back(std::move(full));
    }
}

void Manager::deregister_tools(const std::string& server) {
    auto it = registered_.find(server);
    if (it == registered_.end()) return;
    if (registry_) {
        const std::string description = "(unavailable — " + server + " disconnected)";
        const std::string message = "MCP server " + server + " is not connected";
        for (const auto& name : it->second)
            registry_->Register(name, description, [message](const Ctx&, const tools::Params&) -> Result<tools::ToolResult> {
                return tools::failed(message);
            });
    }
    registered_.erase(it);
}

}  // namespace kw::mcpclient
