#pragma once
// The coordinator's in-memory table of inference nodes: liveness from heartbeats and
// probes, one pending command per node, and token counts. Every read returns copies.

#include <atomic>
#include <chrono>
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
    explicit Registry(std::chrono::nanoseconds offline_after);

    // Stores the node under its ID, replacing any record of that ID whole; it is live at once.
    void Register(Node node);
    Status Heartbeat(const std::string& id, double load);
    Status HeartbeatFull(const std::string& id, double load, const std::string& task, int64_t bytes_sent);
    void Deregister(const std::string& id);

    std::optional<Node> Get(const std::string& id) const;
    std::vector<Node> All() const;
    // Live nodes: healthy and heard from within the offline period, judged now.
    std::vector<Node> Healthy() const;
    // Whether any node is live (Healthy() without the copies).
    bool HasHealthy() const;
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

    // Probes every node (3-second limit each, a bounded number at a time) and records who
    // answered.
    // Nodes removed while the probes run stay removed.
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
    // Stamps both clocks and marks the node healthy.
    static void heard_from(Entry& e);
    static Error not_registered(const std::string& id);

    const std::chrono::nanoseconds offline_after_;
    mutable std::shared_mutex mu_;
    std::map<std::string, Entry> nodes_;
};

}  // namespace kw::registry
