// Listing and running the registered tools.

#include "api/server.h"
#include "base/gotext.h"
#include "base/json_in.h"
#include "tools/labels.h"
#include "tools/registry.h"
#include "workspace/fs.h"

namespace kw::api {

void Handlers::ListTools(net::Request&, net::ResponseWriter& w) {
    json::Value list = json::Value::array();
    std::map<std::string, json::Value> stats;
    if (toolReg) {
        for (const auto& t : toolReg->Describe()) {
            json::Value item = json::Value::object();
            item["name"] = t.name;
            item["description"] = t.description;
            list.push_back(std::move(item));
        }
        for (const auto& [name, count] : toolReg->Stats()) stats[name] = count;
    }
    json::Value body = json::Value::object();
    body["tools"] = std::move(list);
    body["stats"] = json::sorted_object(stats);
    writeJSON(w, 200, body);
}

void Handlers::ExecuteTool(net::Request& r, net::ResponseWriter& w) {
    if (!toolReg) return net::reply_error(w, "tools not configured", 503);
    auto body = json::parse_json_body(r.body);
    if (!body) return net::reply_error(w, body.error().message(), 400);
    std::string name;
    nlohmann::json params;
    Status decoded =
        json::ObjectDecoder(*body, "api.toolExecRequest").field("name", &name).object_field("params", &params).status();
    if (!decoded) return net::reply_error(w, decoded.error().message(), 400);
    if (!toolReg->Has(name)) return net::reply_error(w, "unknown tool " + quote(name), 400);
    // Anyone who can reach the API could otherwise run commands on this machine: the same
    // trust that gates the agent's shell and git tools gates them here.
    if (tools::needs_trusted_workspace(name) && !isTrusted(workspace::Root(wsFS)))
        return net::reply_error(w, tools::untrusted_tool_message(name), 403);
    // An MCP server's tool may act on the open folder (a shell server, say): an untrusted
    // folder is the agent's and the planner's boundary, and this door is no way around it.
    if (tools::is_mcp_tool(name) && workspace::Enabled(wsFS) && !isTrusted(workspace::Root(wsFS)))
        return net::reply_error(w, tools::untrusted_tool_message(name), 403);
    auto res = toolReg->Execute(r.ctx, name, params);
    if (!res) return net::reply_error(w, res.error().message(), 400);
    writeJSON(w, 200, res->to_json());
}

}  // namespace kw::api
