// GET /v1/models and GET /v1/models/{id}: the models the healthy nodes offer, in the form of
// OpenAI's model list.

#include <set>

#include "api/chat.h"
#include "api/openai_error.h"
#include "api/server.h"
#include "base/gotext.h"
#include "registry/registry.h"

namespace kw::api {

namespace {

// Nodes do not say when a model was made; clients only need a number, and one that does
// not change between calls.
const int64_t kListedSince = unix_seconds();

json::Value model_json(const std::string& id, const registry::Node& node) {
    json::Value m = json::Value::object();
    m["id"] = id;
    m["object"] = "model";
    m["created"] = kListedSince;
    m["owned_by"] = node.Backend.empty() ? "ollama" : node.Backend;
    return m;
}

}  // namespace

void Handlers::ListModels(net::Request&, net::ResponseWriter& w) {
    json::Value data = nullptr;
    std::set<std::string> seen;
    if (reg) {
        for (const auto& node : reg->Healthy()) {
            for (const auto& m : node.Models) {
                if (!seen.insert(m).second) continue;
                if (data.is_null()) data = json::Value::array();
                data.push_back(model_json(m, node));
            }
        }
    }
    json::Value body = json::Value::object();
    body["object"] = "list";
    body["data"] = std::move(data);
    writeJSON(w, 200, body);
}

void Handlers::GetModel(net::Request& r, net::ResponseWriter& w) {
    const std::string id = r.path.substr(std::string_view("/v1/models/").size());
    if (reg) {
        for (const auto& node : reg->Healthy())
            if (node.HasModel(id)) return writeJSON(w, 200, model_json(id, node));
    }
    write_openai_error(w, 404, "The model " + quote(id) + " does not exist on any healthy node", "invalid_request_error",
                       "model_not_found", "model");
}

void Handlers::UnknownOpenAIRoute(net::Request& r, net::ResponseWriter& w) {
    write_openai_error(w, 404, "Unknown request URL: " + r.method + " " + r.path, "invalid_request_error",
                       "unknown_url");
}

}  // namespace kw::api
