#pragma once
// The coordinator's in-memory table of inference nodes: liveness from heartbeats and
// probes, one pending command per node, and token counts. Every read returns copies.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "registry/node.h"

namespace kw::registry {

class Registry {
public:
    // `probe_timeout` bounds each health probe.
    explicit Registry(std::chrono::nanoseconds offline_after,
                      std::chrono::nanoseconds probe_timeout = std::chrono::seconds(3));

    // Stores the node under its ID, replacing any record of that ID whole; it is live at once.
    void Register(Node node);
    Status Heartbeat(const std::string& id, double load);
    Status HeartbeatFull(const std::string& id, double load, const std::string& task, int64_t bytes_sent);
    // A worker's heartbeat with what its model server check said (empty: it answered). A
    // node whose model server is down stays listed but out of rotation until a heartbeat
    // reports it back. True when the report differs from the previous one.
    Result<bool> HeartbeatWithModelServer(const std::string& id, double load, const std::string& model_server_error);
    void Deregister(const std::string& id);

    std::optional<Node> Get(const std::string& id) const;
    std::vector<Node> All() const;
    // Live nodes: healthy and heard from within the offline period, judged now.
    std::vector<Node> Healthy() const;
    // Whether any node is live (Healthy() without the copies).
    bool HasHealthy() const;
    // The live nodes that list `model` (every live node when none does or `model` is empty),
    // lowest `cost` first. Only those are copied, once and in order: a chat on a large fleet
    // pays for its candidates, not for the fleet.
    std::vector<Node> HealthyFor(const std::string& model, const std::function<double(const Node&)>& cost) const;
    std::vector<Node> GetByCapability(const std::string& tag) const;
    size_t Count() const;

    void AddTokens(const std::string& id, int64_t prompt_tokens, int64_t completion_tokens);
    // Marks every node healthy or not by whether it was heard from within the offline period.
    void Sweep();
    // Moves the model to the front of the node's list.
    Status UpdateModel(const std::string& id, const std::string& model);
    Status RequestRestart(const std::string& id);
    // The pending command, cleared; empty when none.
    std::string ConsumeCommand(const std::string& id);
    // Takes a node that stopped answering in the middle of a call out of rotation until it
    // is heard from again (heartbeat, registration or an answered probe).
    void MarkDown(const std::string& id);

    // Probes every node (each within the probe time limit, a bounded number at a time) and
    // records who answered and how long the answer took. Nodes removed while the probes run
    // stay removed; a node heard from while its probe was out keeps that verdict.
    void HealthCheck(const Ctx& ctx);

    std::chrono::nanoseconds offline_after() const { return offline_after_; }

private:
    // Tokens counted since the record was stored. Every chat answer adds to them, on many
    // threads at once: they are atomic, so adding needs only the shared lock and never
    // holds up the readers (the dispatcher ranks nodes on every request).
    struct TokenCounts {
        std::atomic<int64_t> in{0}, out{0};
    };
    struct Entry {
        Node node;
        std::string pending_command;
        // When the node was last heard from, on the monotonic clock: liveness must not
        // follow steps of the wall clock, whose time (node.LastSeen) is only shown.
        Clock::time_point seen;
        std::shared_ptr<TokenCounts> tokens = std::make_shared<TokenCounts>();
    };
    bool live(const Entry& e, Clock::time_point now) const;
    // The node as readers get it, with the tokens counted so far.
    static Node copy_of(const Entry& e);
    // Stamps both clocks and marks the node healthy, unless its model server is reported down.
    static void heard_from(Entry& e);
    static Error not_registered(const std::string& id);

    const std::chrono::nanoseconds offline_after_;
    const std::chrono::nanoseconds probe_timeout_;
    mutable std::shared_mutex mu_;
    std::map<std::string, Entry> nodes_;
};

}  // namespace kw::registry
