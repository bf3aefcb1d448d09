// Nodes joined over WebSocket: the join itself, tasks sent to one node, the list of joined
// nodes, and the keyword contributions that the chat pipeline gathers from all of them.

#include <algorithm>

#include "api/server.h"
#include "base/json_in.h"
#include "browser/ws_manager.h"
#include "store/store.h"

namespace kw::api {

namespace {

constexpr auto kDefaultDispatchTimeout = std::chrono::seconds(30);
// Far beyond any task a page runs, and short of overflowing the clock.
constexpr int64_t kMaxDispatchTimeoutMs = 3600 * 1000;
constexpr auto kContributionTimeout = std::chrono::seconds(5);

}  // namespace

void Handlers::JoinWSNode(net::Request& r, net::ResponseWriter& w) {
    if (!wsMgr) return net::reply_error(w, "websocket manager not configured", 503);
    wsMgr->HandleJoin(r, w);
}

void Handlers::DispatchNode(net::Request& r, net::ResponseWriter& w) {
    if (!wsMgr) return net::reply_error(w, "websocket manager not configured", 503);
    auto doc = json::parse_json_body(r.body);
    if (!doc) return net::reply_error(w, doc.error().message(), 400);
    std::string code;
    int64_t timeout_ms = 0;
    json::ObjectDecoder d(*doc, "api.dispatchRequest");
    d.field("code", &code).field("timeout_ms", &timeout_ms);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    if (code.empty()) return net::reply_error(w, "'code' is required", 400);

    std::string id = r.path_value("id");
    Clock::duration timeout = kDefaultDispatchTimeout;
    if (timeout_ms > 0) timeout = std::chrono::milliseconds(std::min(timeout_ms, kMaxDispatchTimeoutMs));
    auto result = wsMgr->DispatchTask(r.ctx, id, code, timeout);
    if (!result) return net::reply_error(w, result.error().message(), 502);
    logEvent({.kind = "ws_dispatch", .node_id = id});
    writeJSON(w, 200, json::sorted_object({{"node_id", id}, {"result", *result}}));
}

void Handlers::ListWSNodes(net::Request&, net::ResponseWriter& w) {
    json::Value nodes = json::Value::array();
    if (wsMgr)
        for (const auto& id : wsMgr->ConnectedNodes()) nodes.push_back(id);
    writeJSON(w, 200, json::sorted_object({{"nodes", std::move(nodes)}}));
}

std::vector<browser::Contribution> Handlers::gatherBrowserContributions(const Ctx& ctx, const std::string& prompt) {
    if (!wsMgr) return {};
    return wsMgr->GatherContributions(ctx, prompt, kContributionTimeout);
}

}  // namespace kw::api
