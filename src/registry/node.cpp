#include "registry/node.h"

#include <algorithm>

#include "base/gotext.h"
#include "base/json_in.h"

namespace kw::registry {

bool Node::HasModel(const std::string& name) const {
    return std::find(Models.begin(), Models.end(), name) != Models.end();
}

bool Node::HasCapability(const std::string& tag) const {
    return std::find(Capabilities.begin(), Capabilities.end(), tag) != Capabilities.end();
}

json::Value to_json(const Node& n) {
    json::Value v = json::Value::object();
    v["id"] = n.ID;
    v["address"] = n.Address;
    // A node registered without models lists them as null, as it was given.
    v["models"] = n.Models.empty() ? json::Value(nullptr) : json::Value(n.Models);
    v["healthy"] = n.Healthy;
    // A record never registered carries the zero time, written as Go writes it.
    v["last_seen"] = n.LastSeen == std::chrono::system_clock::time_point{} ? "0001-01-01T00:00:00Z" : format_rfc3339(n.LastSeen);
    v["load"] = n.Load;
    if (!n.Capabilities.empty()) v["capabilities"] = n.Capabilities;
    if (!n.ClientIP.empty()) v["client_ip"] = n.ClientIP;
    if (!n.CurrentTask.empty()) v["current_task"] = n.CurrentTask;
    if (!n.APIBase.empty()) v["api_base"] = n.APIBase;
    if (!n.Backend.empty()) v["backend"] = n.Backend;
    if (n.BytesSent != 0) v["bytes_sent"] = n.BytesSent;
    if (n.TokensIn != 0) v["tokens_in"] = n.TokensIn;
    if (n.TokensOut != 0) v["tokens_out"] = n.TokensOut;
    if (!n.ModelServerError.empty()) v["model_server_error"] = n.ModelServerError;
    if (n.RTTMs != 0) v["rtt_ms"] = n.RTTMs;
    return v;
}

Result<Node> node_from_json(const std::string& body) {
    auto doc = json::parse_json_body(body);
    if (!doc) return doc.error();
    Node n;
    nlohmann::json last_seen;  // the registry stamps its own time; any value is accepted
    json::ObjectDecoder d(*doc, "registry.Node");
    d.field("id", &n.ID)
        .field("address", &n.Address)
        .field("models", &n.Models)
        .field("healthy", &n.Healthy)
        .field("last_seen", &last_seen)
        .field("load", &n.Load)
        .field("capabilities", &n.Capabilities)
        .field("client_ip", &n.ClientIP)
        .field("current_task", &n.CurrentTask)
        .field("api_base", &n.APIBase)
        .field("backend", &n.Backend)
        .field("bytes_sent", &n.BytesSent)
        .field("tokens_in", &n.TokensIn)
        .field("tokens_out", &n.TokensOut)
        .field("model_server_error", &n.ModelServerError);
    if (!d.status()) return d.status().error();
    return n;
}

}  // namespace kw::registry
