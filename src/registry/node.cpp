#include "registry/node.h"

#include <algorithm>

#include "base/gotext.h"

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
    v["last_seen"] = format_rfc3339(n.LastSeen);
    v["load"] = n.Load;
    if (!n.Capabilities.empty()) v["capabilities"] = n.Capabilities;
    if (!n.ClientIP.empty()) v["client_ip"] = n.ClientIP;
    if (!n.CurrentTask.empty()) v["current_task"] = n.CurrentTask;
    if (!n.APIBase.empty()) v["api_base"] = n.APIBase;
    if (!n.Backend.empty()) v["backend"] = n.Backend;
    if (n.BytesSent != 0) v["bytes_sent"] = n.BytesSent;
    if (n.TokensIn != 0) v["tokens_in"] = n.TokensIn;
    if (n.TokensOut != 0) v["tokens_out"] = n.TokensOut;
    return v;
}

}  // namespace kw::registry
