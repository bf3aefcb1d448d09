/*
 * Keeps the nodes in a map by ID under one shared mutex: readers share it and leave with copies,
 * while changes to a record take it exclusively. Liveness rests on the Healthy flag and the
 * monotonic time of last contact, and `live` wants both. Registrations, heartbeats and answered
 * probes renew them through `heard_from`; MarkDown, Sweep and missed probes touch the flag alone.
 * HealthCheck probes with the lock released and takes it again to record the verdicts.
 */
#include "registry/registry.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/gotext.h"
#include "base/parallel.h"
#include "net/http_client.h"
#include "registry/probe.h"

namespace kw::registry {

using SysClock = std::chrono::system_clock;

namespace {
// Probes in flight at once; a large cluster takes a few probe periods longer, not a
// thread per node.
constexpr size_t kProbeWorkers = 128;
}

Registry::Registry(std::chrono::nanoseconds offline_after, std::chrono::nanoseconds probe_timeout)
    : offline_after_(offline_after), probe_timeout_(probe_timeout) {}

Error Registry::not_registered(const std::string& id) { return Error("node " + quote(id) + " not registered"); }

// The flag can be out of date between sweeps, so the age is checked as well. With an offline
// period of 30 s, a node heard from 29 s ago passes and one at exactly 30 s does not.
bool Registry::live(const Entry& e, Clock::time_point now) const {
    return e.node.Healthy && now - e.seen < offline_after_;
}

void Registry::heard_from(Entry& e) {
    e.seen = Clock::now();
    e.node.LastSeen = SysClock::now();
    // Contact alone does not bring back a node whose model server is reported down: after a plain
    // heartbeat or an answered probe it is still unhealthy.
    e.node.Healthy = e.node.ModelServerError.empty();
}

// Registered with 100 tokens and 25 counted since, a node reads as 125. The caller holds the lock.
Node Registry::copy_of(const Entry& e) {
    Node n = e.node;
    n.TokensIn += e.tokens->in.load(std::memory_order_relaxed);
    n.TokensOut += e.tokens->out.load(std::memory_order_relaxed);
    return n;
}

void Registry::Register(Node node) {
    std::string id = node.ID;
    // The new Entry starts with no pending command and zero counts, so those of an earlier record
    // under this ID are dropped with it.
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
    // An empty task or a byte count of zero keeps the old value, which lets Heartbeat pass just a
    // load. A positive byte count replaces the old one and is not added to it.
    if (!task.empty()) n.CurrentTask = task;
    if (bytes_sent > 0) n.BytesSent = bytes_sent;
    return {};
}

Result<bool> Registry::HeartbeatWithModelServer(const std::string& id, double load,
                                                const std::string& model_server_error) {
    std::unique_lock lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return not_registered(id);
    Node& n = it->second.node;
    bool changed = n.ModelServerError != model_server_error;
    n.ModelServerError = model_server_error;
    n.Load = load;
    // Must follow the assignment of ModelServerError, from which Healthy is worked out; called
    // earlier it would judge by the previous report.
    heard_from(it->second);
    return changed;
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
    // Read before the lock: a heartbeat that lands while this waits makes the node's age negative,
    // which still counts as live.
    auto now = Clock::now();
    std::shared_lock lock(mu_);
    std::vector<Node> out;
    for (const auto& [id, e] : nodes_)
        if (live(e, now)) out.push_back(copy_of(e));
    return out;
}

std::vector<Node> Registry::HealthyFor(const std::string& model,
                                       const std::function<double(const Node&)>& cost) const {
    auto now = Clock::now();
    std::shared_lock lock(mu_);
    // The pointers hold because the shared lock is kept until the copies are made. `cost` runs
    // under that lock, so it must not call back into this registry.
    std::vector<std::pair<double, const Entry*>> alive, listing;
    for (const auto& [id, e] : nodes_) {
        if (!live(e, now)) continue;
        alive.emplace_back(cost(e.node), &e);
        if (!model.empty() && e.node.HasModel(model)) listing.push_back(alive.back());
    }
    // With live nodes a (cost 3), b (1) and c (2), of which a and c list the model, the result is
    // c, a; if none listed it, b, c, a.
    auto& chosen = listing.empty() ? alive : listing;
    // By cost, then in ID order (the map's) among equals.
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Node> out;
    out.reserve(chosen.size());
    for (const auto& [c, e] : chosen) out.push_back(copy_of(*e));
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
    // Shared is enough, as the map stays as it is and the counters are atomic; it still keeps
    // Deregister from removing the entry meanwhile.
    std::shared_lock lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    it->second.tokens->in.fetch_add(prompt_tokens, std::memory_order_relaxed);
    it->second.tokens->out.fetch_add(completion_tokens, std::memory_order_relaxed);
}

void Registry::Sweep() {
    auto now = Clock::now();
    std::unique_lock lock(mu_);
    for (auto& [id, e] : nodes_) e.node.Healthy = now - e.seen < offline_after_ && e.node.ModelServerError.empty();
}

Status Registry::UpdateModel(const std::string& id, const std::string& model) {
    std::unique_lock lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return not_registered(id);
    auto& models = it->second.node.Models;
    // Erasing first keeps the model from being listed twice: [a, b, c] updated with c becomes [c,
    // a, b].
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
    // Read and cleared under one exclusive lock, so two callers cannot both get the same command.
    return std::exchange(it->second.pending_command, "");
}

void Registry::MarkDown(const std::string& id) {
    std::unique_lock lock(mu_);
    if (auto it = nodes_.find(id); it != nodes_.end()) it->second.node.Healthy = false;
}

void Registry::HealthCheck(const Ctx& ctx) {
    struct Target {
        std::string id;
        std::string url;
        bool was_live;
    };
    std::vector<Target> targets;
    const auto round_start = Clock::now();
    {
        // Only copies leave this block, so slow probes do not hold up heartbeats or readers.
        std::shared_lock lock(mu_);
        targets.reserve(nodes_.size());
        for (const auto& [id, e] : nodes_)
            targets.push_back({id, node_probe_url(e.node.APIBase, e.node.Address, e.node.Backend), live(e, round_start)});
    }
    if (targets.empty()) return;

    net::ClientOptions opts;
    opts.timeout = probe_timeout_;
    net::HttpClient client(opts);
    // Round trip in milliseconds of each answered probe; below zero: no answer.
    std::vector<double> answered_ms(targets.size(), -1);
    parallel_for(targets.size(), kProbeWorkers, [&](size_t i) {
        // Without a URL the slot keeps its -1 and counts as a miss.
        if (targets[i].url.empty()) return;
        net::ClientRequest req;
        req.url = targets[i].url;
        auto sent = Clock::now();
        if (client.send(ctx, req).ok())  // any answer, whatever its status
            answered_ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    });
    if (ctx.done()) return;  // cut short (shutting down): the misses say nothing of the nodes

    std::unique_lock lock(mu_);
    for (size_t i = 0; i < targets.size(); ++i) {
        auto it = nodes_.find(targets[i].id);
        if (it == nodes_.end()) continue;
        Entry& e = it->second;
        if (answered_ms[i] >= 0) {
            heard_from(e);
            // Halfway towards each new sample: one slow answer (a lost packet sent again) does
            // not reorder the nodes, a lasting change does within a few rounds.
            double rtt = e.node.RTTMs == 0 ? answered_ms[i] : (e.node.RTTMs + answered_ms[i]) / 2;
            // Kept at 0.01 or more because 0 means no sample yet, and 0.004 would round to it.
            // From 40, a sample of 100 gives 70 and another gives 85.
            e.node.RTTMs = std::max(0.01, std::round(rtt * 100) / 100);
        } else if (targets[i].was_live || e.seen < round_start) {
            e.node.Healthy = false;
        }
        // Otherwise the probe went out to a node already offline (cut off, frozen) that has
        // been heard from since: it is back, and the miss is old news.
    }
}

}  // namespace kw::registry
