#pragma once
// Nodes that join over a WebSocket (typically a browser tab running the node page): each
// joined connection is a registry node of backend `browser` that runs short JavaScript
// tasks for us and sends back their results.
//
// Joined nodes are untrusted. Messages are held to 32 KiB, connections to a fixed number,
// answers count only for tasks that were sent to the answering connection, and writes to
// a node that stops reading are given up at the caller's deadline, so one bad node never
// holds up a chat request or another node.
//
// Thread safety: every operation may be called from any thread. `conns_mu_` (readers-writer)
// guards the map from node ID to connection and the connection count; `tasks_mu_` guards
// the pending-task map and is never held while a waiter is woken or a message written.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "browser/contribution.h"
#include "net/http.h"

namespace kw::registry {
class Registry;
}
namespace kw::store {
class Store;
}

namespace kw::browser {

struct WSLimits {
    size_t max_message = 32 << 10;  // bytes of one incoming message
    size_t max_connections = 256;   // open node connections, joined or not
};

class WSManager {
public:
    // `store` may be null (no events are recorded then).
    WSManager(registry::Registry& reg, store::Store* store, WSLimits limits = {});
    ~WSManager();
    WSManager(const WSManager&) = delete;
    WSManager& operator=(const WSManager&) = delete;

    // GET /ws/join: runs the connection until it closes or the request's context ends.
    void HandleJoin(net::Request& r, net::ResponseWriter& w);

    // Runs `code` on the node and returns its result text.
    Result<std::string> DispatchTask(const Ctx& ctx, const std::string& node_id, const std::string& code,
                                     Clock::duration timeout);

    // IDs of the joined connections, sorted.
    std::vector<std::string> ConnectedNodes() const;

    // The keyword task for `prompt` on every joined node at once; the answers that came
    // within `timeout`, in the order they arrived. Failures are left out.
    std::vector<Contribution> GatherContributions(const Ctx& ctx, const std::string& prompt,
                                                  Clock::duration timeout);

    // Ends every connection's read loop (coordinator shutdown); later joins are refused.
    void CloseAll();

    struct Conn;
    struct Message;
    struct Pending;
    struct Waiter;

private:
    void handle_message(const std::shared_ptr<Conn>& c, const Message& m);
    void join(const std::shared_ptr<Conn>& c, const std::string& id, std::vector<std::string> capabilities,
              const std::string& model);
    void leave(const std::shared_ptr<Conn>& c);
    // Registers a pending task on `c` and writes it; the pending entry is gone again on error.
    Result<std::shared_ptr<Pending>> send_task(const std::shared_ptr<Conn>& c, const std::string& code,
                                               const std::shared_ptr<Waiter>& waiter, Clock::time_point deadline);
    void forget(const std::string& task_id);
    void log_event(const char* kind, const std::string& node_id);

    registry::Registry& reg_;
    store::Store* store_;
    const WSLimits limits_;

    mutable std::shared_mutex conns_mu_;
    std::map<std::string, std::shared_ptr<Conn>> joined_;  // by node ID
    std::set<std::shared_ptr<Conn>> open_;                 // every live connection
    bool closed_ = false;

    std::mutex tasks_mu_;
    std::map<std::string, std::shared_ptr<Pending>> pending_;  // by task ID
};

}  // namespace kw::browser
