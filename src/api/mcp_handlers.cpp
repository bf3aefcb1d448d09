// The outside MCP servers: their configured list, its replacement, and the background
// reconciliation that follows every change.

#include "api/server.h"
#include "base/json_in.h"
#include "mcpclient/manager.h"

namespace kw::api {

namespace {

json::Value servers_json(const std::vector<config::MCPServerConfig>& servers) {
    json::Value list = json::Value::array();
    for (const auto& s : servers) {
        json::Value v = json::Value::object();
        v["name"] = s.name;
        v["command"] = s.command;
        if (!s.args.empty()) v["args"] = s.args;
        list.push_back(std::move(v));
    }
    return list;
}

// The list as Go's decoder reads it into []MCPServerConfig; null stays absent.
Result<std::optional<std::vector<config::MCPServerConfig>>> decode_servers(const std::string& body) {
    auto doc = json::parse_json_body(body);
    if (!doc) return doc.error();
    nlohmann::json list;
    json::ObjectDecoder d(*doc, "api.mcpServersRequest");
    d.field("servers", &list);
    if (!d.status()) return d.status().error();
    if (list.is_null()) return std::optional<std::vector<config::MCPServerConfig>>();
    if (!list.is_array())
        return Error(std::string("json: cannot unmarshal ") + json::kind_of(list) +
                     " into Go struct field mcpServersRequest.servers of type []config.MCPServerConfig");
    std::vector<config::MCPServerConfig> servers;
    for (const auto& item : list) {
        config::MCPServerConfig s;
        if (!item.is_null()) {
            if (!item.is_object())
                return Error(std::string("json: cannot unmarshal ") + json::kind_of(item) +
                             " into Go struct field mcpServersRequest.servers of type config.MCPServerConfig");
            json::ObjectDecoder sd(item, "config.MCPServerConfig");
            sd.field("name", &s.name).field("command", &s.command).field("args", &s.args);
            if (!sd.status()) return sd.status().error();
        }
        servers.push_back(std::move(s));
    }
    return std::optional(std::move(servers));
}

}  // namespace

void Handlers::syncMCPServers() {
    if (!cfg) return;
    std::vector<mcpclient::ServerConfig> servers;
    {
        std::lock_guard lock(cfgMu);
        for (const auto& s : cfg->mcp_servers) servers.push_back({s.name, s.command, s.args});
    }
    uint64_t generation = ++mcpGeneration_;
    background.Start("mcp servers", [this, servers = std::move(servers), generation](const Ctx& ctx) {
        mcpMgr->Reconcile(ctx, servers, generation);
    });
}

void Handlers::GetMCPServers(net::Request&, net::ResponseWriter& w) {
    json::Value servers = nullptr;
    if (cfg) {
        std::lock_guard lock(cfgMu);
        if (!cfg->mcp_servers.empty()) servers = servers_json(cfg->mcp_servers);
    }
    json::Value status = json::Value::array();
    for (const auto& s : mcpMgr->Statuses()) status.push_back(s.to_json());
    json::Value out = json::Value::object();
    out["servers"] = std::move(servers);
    out["status"] = std::move(status);
    writeJSON(w, 200, out);
}

void Handlers::SetMCPServers(net::Request& r, net::ResponseWriter& w) {
    if (!cfg) return net::reply_error(w, "config unavailable", 500);
    auto servers = decode_servers(r.body);
    if (!servers) return net::reply_error(w, servers.error().message(), 400);
    {
        std::lock_guard lock(cfgMu);
        cfg->mcp_servers = servers->value_or(std::vector<config::MCPServerConfig>{});
        save_config_locked("mcp servers");
    }
    syncMCPServers();
    json::Value out = json::Value::object();
    out["servers"] = servers->has_value() ? servers_json(**servers) : json::Value(nullptr);
    writeJSON(w, 200, out);
}

}  // namespace kw::api
