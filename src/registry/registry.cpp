#include "registry/registry.h"

#include <algorithm>
#include <mutex>

#include "base/gotext.h"
#include "base/parallel.h"
#include "net/http_client.h"
#include "registry/probe.h"

namespace kw::registry {

using SysClock = std::chrono::system_clock;

namespace {
constexpr auto kProbeTimeout = std::chrono::seconds(3);
// Probes in flight at once; a large cluster takes a few probe periods longer, not a
// thread per node.
constexpr size_t kProbeWorkers = 128;
}

Registry::Registry(std::chrono::nanoseconds offline_after) : offline_after_(offline_after) {}

Error Registry::not_registered(const std::string& id) { return Error("node " + quote(id) + " not registered"); }

bool Registry::live(const Entry& e, Clock::time_point now) const {
    return e.node.Healthy && now - e.seen < offline_after_;
}

void Registry::heard_from(Entry& e) {
    e.seen = Clock::now();
    e.node.LastSeen = SysClock::now();
    e.node.Healthy = true;
}

Node Registry::copy_of(const Entry& e) {
    Node n = e.node;
    n.TokensIn += e.tokens->in.load(std::memory_order_relaxed);
    n.TokensOut += e.tokens->out.load(std::memory_order_relaxed);
    return n;
}

void Registry::Register(Node node) {
    std::string id = node.ID;
    Entry e{std::move(node), "", {}};
    heard_from(e);
    std::unique_lock lock(mu_);
    nodes_[id] = std::move(e);
}

Status Registry::Heartbeat(const std::string& id, double load) { return HeartbeatFull(id, load, "", 0); }

Status Registry::HeartbeatFull(const std::string& id, double load, const std::string& task, int64_t bytes_sent) {
    std::unique_lock lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return not_registered(id);
    heard_from(it->second);
    Node& n = it->second.node;
    n.Load = load;
    if (!task.empty()) n.CurrentTask = task;
    if (bytes_sent > 0) n.BytesSent = bytes_sent;
    return {};
}

void Registry::Deregister(const std::string& id) {
    std::unique_lock lock(mu_);
    nodes_.erase(id);
}

std::optional<Node> Registry::Get(const std::string& id) const {
    std::shared_lock lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return copy_of(it->second);
}

std::vector<Node> Registry::All() const {
    std::shared_lock lock(mu_);
    std::vector<Node> out;
    out.reserve(nodes_.size());
    for (const auto& [id, e] : nodes_) out.push_back(copy_of(e));
    return out;
}

std::vector<Node> Registry::Healthy() const {
    auto now = Clock::now();
    std::shared_lock lock(mu_);
    std::vector<Node> out;
    for (const auto& [id, e] : nodes_)
        if (live(e, now)) out.push_back(copy_of(e));
    return out;
}

bool Registry::HasHealthy() const {
    auto now = Clock::now();
    std::shared_lock lock(mu_);
    for (const auto& [id, e] : nodes_)
        if (live(e, now)) return true;
    return false;
}

std::vector<Node> Registry::GetByCapability(const std::string& tag) const {
    auto now = Clock::now();
    std::shared_lock lock(mu_);
    std::vector<Node> out;
    for (const auto& [id, e] : nodes_)
        if (live(e, now) && e.node.HasCapability(tag)) out.push_back(copy_of(e));
    return out;
}

size_t Registry::Count() const {
    std::shared_lock lock(mu_);
    return nodes_.size();
}

void Registry::AddTokens(const std::string& id, int64_t prompt_tokens, int64_t completion_tokens) {
    if (id.empty() || (prompt_tokens == 0 && completion_tokens == 0)) return;
    std::shared_lock lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    it->second.tokens->in.fetch_add(prompt_tokens, std::memory_order_relaxed);
    it->second.tokens->out.fetch_add(completion_tokens, std::memory_order_relaxed);
}

void Registry::Sweep() {
    auto now = Clock::now();
    std::unique_lock lock(mu_);
    for (auto& [id, e] : nodes_) e.node.Healthy = now - e.seen < offline_after_;
}

Status Registry::UpdateModel(const std::string& id, const std::string& model) {
    std::unique_lock lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return not_registered(id);
    auto& models = it->second.node.Models;
    std::erase(models, model);
    models.insert(models.begin(), model);
    return {};
}

Status Registry::RequestRestart(const std::string& id) {
    std::unique_lock lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return not_registered(id);
    it->second.pending_command = "restart";
    return {};
}

std::string Registry::ConsumeCommand(const std::string& id) {
    std::unique_lock lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return "";
    return std::exchange(it->second.pending_command, "");
}

void Registry::HealthCheck(const Ctx& ctx) {
    std::vector<std::pair<std::string, std::string>> targets;  // id, probe URL
    {
        std::shared_lock lock(mu_);
        for (const auto& [id, e] : nodes_)
            targets.emplace_back(id, node_probe_url(e.node.APIBase, e.node.Address, e.node.Backend));
    }
    if (targets.empty()) return;

    net::ClientOptions opts;
    opts.timeout = kProbeTimeout;
    net::HttpClient client(opts);
    std::vector<char> reachable(targets.size(), 0);
    parallel_for(targets.size(), kProbeWorkers, [&](size_t i) {
        if (targets[i].second.empty()) return;
        net::ClientRequest req;
        req.url = targets[i].second;
        reachable[i] = client.send(ctx, req).ok();  // any answer, whatever its status
    });

    std::unique_lock lock(mu_);
    for (size_t i = 0; i < targets.size(); ++i) {
        auto it = nodes_.find(targets[i].first);
        if (it == nodes_.end()) continue;
        if (reachable[i]) heard_from(it->second);
        else it->second.node.Healthy = false;
    }
}

}  // namespace kw::registry
