#include "app/mcp_tools.h"

#include "base/gotext.h"
#include "net/http.h"

namespace kw::app::mcp {

namespace {

struct Param {
    const char* name;
    const char* description;
};

struct ToolSpec {
    const char* name;
    const char* description;
    std::vector<Param> params;
    std::vector<std::string> required;
};

const std::vector<ToolSpec>& tool_specs() {
    static const std::vector<ToolSpec> specs = {
        {"cluster_health", "Get cluster health summary (node counts).", {}, {}},
        {"list_nodes", "List all registered nodes with status, backend, models.", {}, {}},
        {"list_tasks", "List recent chat/inference tasks.", {}, {}},
        {"list_events", "List recent cluster events.", {}, {}},
        {"list_tools", "List available reasoning tools and call counts.", {}, {}},
        {"cache_stats", "Get response-cache statistics.", {}, {}},
        {"clear_cache", "Clear the response cache.", {}, {}},
        {"submit_chat",
         "Submit a chat completion. Returns the model's answer plus plan/trace.",
         {{"message", "The user message / prompt (required)."},
          {"model", "Model name (optional)."},
          {"chain", "Reasoning chain: default, research, or empty (optional)."},
          {"provider", "Provider hint: local, ollama, lmstudio, or a remote name (optional)."}},
         {"message"}},
        {"swap_node_model",
         "Swap the active model on a node.",
         {{"node_id", "Target node ID (required)."}, {"model", "Model to activate (required)."}},
         {"node_id", "model"}},
        {"restart_node",
         "Queue a restart for a node (applied on next heartbeat).",
         {{"node_id", "Target node ID (required)."}},
         {"node_id"}},
    };
    return specs;
}

// A string argument; any other kind counts as absent.
std::string arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return "";
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

CoordinatorCall get(std::string path) { return {"GET", std::move(path), false, nullptr}; }
CoordinatorCall post(std::string path) { return {"POST", std::move(path), false, nullptr}; }
CoordinatorCall post(std::string path, json::Value body) { return {"POST", std::move(path), true, std::move(body)}; }

}  // namespace

const json::Value& tool_list() {
    static const json::Value list = [] {
        json::Value tools = json::Value::array();
        for (const auto& t : tool_specs()) {
            std::map<std::string, json::Value> props;
            for (const auto& p : t.params)
                props[p.name] = json::sorted_object({{"description", p.description}, {"type", "string"}});
            // Tools without parameters still get an empty object: MCP clients validate
            // the schema, and the official SDK refuses a null `properties`.
            std::map<std::string, json::Value> schema = {{"type", "object"}, {"properties", json::sorted_object(props)}};
            if (!t.required.empty()) schema["required"] = t.required;
            tools.push_back(json::sorted_object({
                {"name", t.name},
                {"description", t.description},
                {"inputSchema", json::sorted_object(schema)},
            }));
        }
        return tools;
    }();
    return list;
}

Result<CoordinatorCall> forwardingFor(const std::string& name, const nlohmann::json& arguments) {
    if (name == "cluster_health") return get("/health");
    if (name == "list_nodes") return get("/v1/nodes");
    if (name == "list_tasks") return get("/api/tasks?limit=20");
    if (name == "list_events") return get("/v1/events?limit=20");
    if (name == "list_tools") return get("/api/tools");
    if (name == "cache_stats") return get("/api/cache/stats");
    if (name == "clear_cache") return post("/api/cache/clear");
    if (name == "submit_chat") {
        const std::string message = arg(arguments, "message");
        if (message.empty()) return Error("'message' is required");
        std::map<std::string, json::Value> body = {
            {"messages", json::Value::array({json::sorted_object({{"role", "user"}, {"content", message}})})}};
        for (const char* key : {"model", "chain", "provider"})
            if (std::string v = arg(arguments, key); !v.empty()) body[key] = v;
        return post("/v1/chat/completions", json::sorted_object(body));
    }
    if (name == "swap_node_model") {
        const std::string node = arg(arguments, "node_id");
        const std::string model = arg(arguments, "model");
        if (node.empty() || model.empty()) return Error("'node_id' and 'model' are required");
        return post("/v1/nodes/" + net::path_escape(node) + "/model", json::sorted_object({{"model", model}}));
    }
    if (name == "restart_node") {
        const std::string node = arg(arguments, "node_id");
        if (node.empty()) return Error("'node_id' is required");
        return post("/v1/nodes/" + net::path_escape(node) + "/restart");
    }
    return Error("unknown tool " + quote(name));
}

}  // namespace kw::app::mcp
