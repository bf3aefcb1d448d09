#include "browser/ws_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/log.h"
#include "net/websocket.h"
#include "registry/registry.h"
#include "store/store.h"

namespace kw::browser {

namespace {

constexpr const char* kBackend = "browser";
constexpr const char* kDefaultCapability = "javascript_execution";
constexpr size_t kMaxNodeID = 256;
// How long one node may take to accept a task during a gathering before the next node is
// written to; a node that stops reading costs the others no more than this.
constexpr auto kGatherWriteBudget = std::chrono::milliseconds(100);
constexpr auto kDrainWait = std::chrono::seconds(2);

int64_t unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// One decoded node message; `ok` false when it does not have the message record's shape.
struct WSManager::Message {
    bool ok = true;
    std::string node_id, model, type, task_id, response, status;
    std::vector<std::string> capabilities;
};

namespace {

using Message = WSManager::Message;

Message malformed() {
    Message m;
    m.ok = false;
    return m;
}

Message decode(const std::string& text) {
    Message m;
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return malformed();
    auto str = [&](const char* key, std::string& out) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) return;
        if (it->is_string()) out = it->get<std::string>();
        else m.ok = false;
    };
    str("node_id", m.node_id);
    str("model", m.model);
    str("type", m.type);
    str("task_id", m.task_id);
    str("response", m.response);
    str("status", m.status);
    if (auto it = doc.find("capabilities"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) return malformed();
        for (const auto& v : *it) {
            if (!v.is_string()) return malformed();
            m.capabilities.push_back(v.get<std::string>());
        }
    }
    return m;
}

}  // namespace

struct WSManager::Conn {
    std::unique_ptr<net::WebSocketConn> ws;
    std::string node_id;  // set once, by the connection's own reading thread
};

// Where the answers of one caller's tasks arrive, in order.
struct WSManager::Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Pending>> arrived;  // guarded by mu
};

struct WSManager::Pending {
    std::string task_id;
    std::string node_id;
    const Conn* conn = nullptr;  // only compared, never followed
    // Weak: the waiter's list of arrived tasks holds the tasks, and a strong pointer back
    // would make a cycle that outlives the wait.
    std::weak_ptr<Waiter> waiter;
    // Guarded by waiter->mu; set once.
    bool settled = false;
    bool gone = false;  // the node left before answering
    std::string response;
    std::string status;
};

namespace {

// Hands the outcome to the waiting caller once; never blocks on the caller.
template <typename Fill>
void settle(const std::shared_ptr<WSManager::Pending>& p, Fill fill) {
    auto w = p->waiter.lock();
    if (!w) return;  // the caller has stopped waiting
    std::lock_guard lock(w->mu);
    if (p->settled) return;
    fill(*p);
    p->settled = true;
    w->arrived.push_back(p);
    w->cv.notify_all();
}

}  // namespace

WSManager::WSManager(registry::Registry& reg, store::Store* store, WSLimits limits)
    : reg_(reg), store_(store), limits_(limits) {}

WSManager::~WSManager() {
    CloseAll();
    // The read loops run on request threads and use this manager until they leave.
    auto until = Clock::now() + kDrainWait;
    for (;;) {
        {
            std::shared_lock lock(conns_mu_);
            if (open_.empty()) break;
        }
        if (Clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void WSManager::CloseAll() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::unique_lock lock(conns_mu_);
        closed_ = true;
        conns.assign(open_.begin(), open_.end());
    }
    for (auto& c : conns) c->ws->interrupt();
}

void WSManager::HandleJoin(net::Request& r, net::ResponseWriter& w) {
    if (Status st = net::CheckSameOrigin(r); !st) return net::reply_error(w, st.error().message(), 403);
    auto full = [&] {
        std::shared_lock lock(conns_mu_);
        return closed_ || open_.size() >= limits_.max_connections;
    };
    if (full()) return net::reply_error(w, "too many node connections", 503);
    auto ws = net::AcceptWebSocket(r, w);
    if (!ws) return net::reply_error(w, ws.error().message(), 400);

    auto c = std::make_shared<Conn>();
    c->ws = std::move(*ws);
    c->ws->set_read_limit(limits_.max_message);
    {
        std::unique_lock lock(conns_mu_);
        if (closed_ || open_.size() >= limits_.max_connections) {
            lock.unlock();
            (void)c->ws->close(1013, "too many node connections");
            return;
        }
        open_.insert(c);
    }
    {
        CtxCallback stop(r.ctx, [ws = c->ws.get()] { ws->interrupt(); });
        for (;;) {
            auto m = c->ws->read_message();
            if (!m) break;
            Message msg = decode(m->data);
            if (!msg.ok) break;  // a message that does not decode ends the connection
            handle_message(c, msg);
        }
    }
    leave(c);
    (void)c->ws->close(1000, "");
}

void WSManager::handle_message(const std::shared_ptr<Conn>& c, const Message& m) {
    if (!m.task_id.empty() && m.type.empty() && (!m.response.empty() || !m.status.empty())) {
        std::shared_ptr<Pending> p;
        {
            std::lock_guard lock(tasks_mu_);
            auto it = pending_.find(m.task_id);
            // Only the node a task went to may answer it.
            if (it != pending_.end() && it->second->conn == c.get()) {
                p = it->second;
                pending_.erase(it);
            }
        }
        if (p) settle(p, [&](Pending& t) {
                t.response = m.response;
                t.status = m.status;
            });
        return;
    }
    if (m.node_id.empty()) return;
    if (!c->node_id.empty()) {
        // A keep-alive keeps this connection's own node alive, whatever ID it names: a
        // node must not keep other nodes looking alive.
        (void)reg_.Heartbeat(c->node_id, 0);
        return;
    }
    join(c, m.node_id, m.capabilities, m.model);
}

void WSManager::join(const std::shared_ptr<Conn>& c, const std::string& id, std::vector<std::string> capabilities,
                     const std::string& model) {
    if (id.size() > kMaxNodeID) return;
    // A page must not take over a worker's or a model server's place in the registry.
    if (auto existing = reg_.Get(id); existing && existing->Backend != kBackend) {
        log::printf("ws: join as {} refused: a {} node has that ID", quote(id),
                    existing->Backend.empty() ? "worker" : existing->Backend);
        return;
    }
    c->node_id = id;
    {
        std::unique_lock lock(conns_mu_);
        joined_[id] = c;  // a later connection with the same ID takes the place
    }
    registry::Node n;
    n.ID = id;
    if (!model.empty()) n.Models = {model};
    n.Capabilities = capabilities.empty() ? std::vector<std::string>{kDefaultCapability} : std::move(capabilities);
    n.Backend = kBackend;
    reg_.Register(std::move(n));
    log_event("ws_node_join", id);
}

void WSManager::leave(const std::shared_ptr<Conn>& c) {
    // Callers waiting on this node hear at once that it is gone.
    std::vector<std::shared_ptr<Pending>> orphans;
    {
        std::lock_guard lock(tasks_mu_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second->conn == c.get()) {
                orphans.push_back(it->second);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& p : orphans) settle(p, [](Pending& t) { t.gone = true; });

    bool was_current = false;
    {
        std::unique_lock lock(conns_mu_);
        open_.erase(c);
        if (!c->node_id.empty()) {
            auto it = joined_.find(c->node_id);
            // A connection replaced by a later one of the same ID leaves that one alone.
            if (it != joined_.end() && it->second == c) {
                joined_.erase(it);
                was_current = true;
            }
        }
    }
    if (!was_current) return;
    reg_.Deregister(c->node_id);
    log_event("ws_node_disconnect", c->node_id);
}

void WSManager::log_event(const char* kind, const std::string& node_id) {
    if (store_) store_->RecordEvent({.kind = kind, .node_id = node_id});
}

std::vector<std::string> WSManager::ConnectedNodes() const {
    std::shared_lock lock(conns_mu_);
    std::vector<std::string> ids;
    for (const auto& [id, c] : joined_) ids.push_back(id);  // the map keeps them sorted
    return ids;
}

Result<std::shared_ptr<WSManager::Pending>> WSManager::send_task(const std::shared_ptr<Conn>& c,
                                                                 const std::string& code,
                                                                 const std::shared_ptr<Waiter>& waiter,
                                                                 Clock::time_point deadline) {
    auto p = std::make_shared<Pending>();
    p->task_id = store::newTaskID();
    p->node_id = c->node_id;
    p->conn = c.get();
    p->waiter = waiter;
    {
        std::lock_guard lock(tasks_mu_);
        pending_[p->task_id] = p;
    }
    nlohmann::ordered_json msg = {
        {"timestamp", unix_millis()}, {"type", "execute_task"}, {"task_id", p->task_id}, {"code", code}};
    std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (Status st = c->ws->write_text(text, deadline); !st) {
        forget(p->task_id);
        return Error("dispatch to " + quote(p->node_id) + ": " + st.error().message());
    }
    return p;
}

void WSManager::forget(const std::string& task_id) {
    std::lock_guard lock(tasks_mu_);
    pending_.erase(task_id);
}

Result<std::string> WSManager::DispatchTask(const Ctx& ctx, const std::string& node_id, const std::string& code,
                                            Clock::duration timeout) {
    std::shared_ptr<Conn> c;
    {
        std::shared_lock lock(conns_mu_);
        if (auto it = joined_.find(node_id); it != joined_.end()) c = it->second;
    }
    if (!c) return Error("node " + quote(node_id) + " is not connected via websocket");

    const auto deadline = Clock::now() + timeout;
    auto waiter = std::make_shared<Waiter>();
    auto sent = send_task(c, code, waiter, deadline);
    if (!sent) return sent.error();
    std::shared_ptr<Pending> p = *sent;
    struct Forget {
        WSManager* m;
        const std::string& id;
        ~Forget() { m->forget(id); }
    } forget_on_exit{this, p->task_id};

    Ctx wait_ctx = ctx.with_deadline(deadline);
    std::unique_lock lock(waiter->mu);
    wait_ctx.wait_until_pred(waiter->cv, lock, [&] { return p->settled; });
    if (!p->settled) {
        if (ctx.done()) return Error(ctx.err());
        return Error("task timed out after " + format_duration(timeout));
    }
    if (p->gone) return Error("node " + quote(node_id) + " disconnected before answering");
    if (p->status.empty() || p->status == "ok") return p->response;
    return Error("task failed on node " + quote(node_id) + ": " + p->status);
}

std::vector<Contribution> WSManager::GatherContributions(const Ctx& ctx, const std::string& prompt,
                                                         Clock::duration timeout) {
    std::vector<std::shared_ptr<Conn>> nodes;
    {
        std::shared_lock lock(conns_mu_);
        for (const auto& [id, c] : joined_) nodes.push_back(c);
    }
    if (nodes.empty()) return {};

    const std::string code = BuildMicrotaskCode(prompt);
    const auto deadline = Clock::now() + timeout;
    auto waiter = std::make_shared<Waiter>();
    std::vector<std::string> sent;
    // One after the other, each write bounded: a frame of a few kilobytes goes at once to
    // a node that reads, and one that does not is passed over without holding the rest.
    for (const auto& c : nodes) {
        if (ctx.done() || Clock::now() >= deadline) break;
        auto p = send_task(c, code, waiter, std::min(deadline, Clock::now() + kGatherWriteBudget));
        if (p) sent.push_back((*p)->task_id);
    }
    std::vector<Contribution> out;
    if (!sent.empty()) {
        Ctx wait_ctx = ctx.with_deadline(deadline);
        std::unique_lock lock(waiter->mu);
        wait_ctx.wait_until_pred(waiter->cv, lock, [&] { return waiter->arrived.size() == sent.size(); });
        for (const auto& p : waiter->arrived)
            if (!p->gone && (p->status.empty() || p->status == "ok"))
                out.push_back(NormalizeContribution(p->node_id, p->response));
    }
    for (const auto& id : sent) forget(id);
    return out;
}

}  // namespace kw::browser
