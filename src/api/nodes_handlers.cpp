// The node endpoints: workers registering, beating and leaving; listing, model changes,
// restarts, attaching a model server by address and scanning the network for them.

#include "api/discovery.h"
#include "api/node_address.h"
#include "api/server.h"
#include "base/gotext.h"
#include "base/json_in.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "dispatch/detect.h"
#include "registry/registry.h"
#include "store/store.h"

namespace kw::api {

namespace {

constexpr auto kAttachProbeDeadline = std::chrono::seconds(6);
// A worker's report of its model server's failure is shown in node listings: kept short.
constexpr size_t kMaxModelServerError = 512;

json::Value node_list(const std::vector<registry::Node>& nodes) {
    json::Value list = json::Value::array();
    for (const auto& n : nodes) list.push_back(registry::to_json(n));
    return list;
}

json::Value strings_or_null(const std::vector<std::string>& v) {
    return v.empty() ? json::Value(nullptr) : json::Value(v);
}

}  // namespace

void Handlers::RegisterNode(net::Request& r, net::ResponseWriter& w) {
    auto node = registry::node_from_json(r.body);
    if (!node) return net::reply_error(w, node.error().message(), 400);
    node->ModelServerError = std::string(prefix_bytes(node->ModelServerError, kMaxModelServerError));
    std::string id = node->ID;
    reg->Register(std::move(*node));
    logEvent({.kind = "node_register", .node_id = id});
    auto stored = reg->Get(id);
    writeJSON(w, 201, stored ? registry::to_json(*stored) : json::Value(nullptr));
}

void Handlers::Heartbeat(net::Request& r, net::ResponseWriter& w) {
    auto doc = json::parse_json_body(r.body);
    if (!doc) return net::reply_error(w, doc.error().message(), 400);
    std::string id, model_server_error;
    double load = 0;
    json::ObjectDecoder d(*doc, "api.heartbeatRequest");
    d.field("id", &id).field("load", &load).field("model_server_error", &model_server_error);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    model_server_error = std::string(prefix_bytes(model_server_error, kMaxModelServerError));
    auto changed = reg->HeartbeatWithModelServer(id, load, model_server_error);
    if (!changed) return net::reply_error(w, changed.error().message(), 404);
    if (*changed) {
        if (model_server_error.empty()) log::printf("node {}: model server answers again; back in rotation", quote(id));
        else log::printf("node {}: model server down ({}); out of rotation", quote(id), model_server_error);
    }
    std::string command = reg->ConsumeCommand(id);
    if (command.empty()) return w.write_header(204);
    writeJSON(w, 200, json::sorted_object({{"command", command}}));
}

void Handlers::DeregisterNode(net::Request& r, net::ResponseWriter& w) {
    std::string id = r.path_value("id");
    reg->Deregister(id);
    logEvent({.kind = "node_deregister", .node_id = id});
    w.write_header(204);
}

void Handlers::ListNodes(net::Request&, net::ResponseWriter& w) { writeJSON(w, 200, node_list(reg->All())); }

void Handlers::ListNodeModels(net::Request& r, net::ResponseWriter& w) {
    auto node = reg->Get(r.path_value("id"));
    if (!node) return net::reply_error(w, "node not found", 404);
    writeJSON(w, 200, json::sorted_object({{"models", strings_or_null(node->Models)}, {"node_id", node->ID}}));
}

void Handlers::SwapNodeModel(net::Request& r, net::ResponseWriter& w) {
    auto doc = json::parse_json_body(r.body);
    if (!doc) return net::reply_error(w, doc.error().message(), 400);
    std::string model;
    json::ObjectDecoder d(*doc, "api.modelRequest");
    d.field("model", &model);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    std::string id = r.path_value("id");
    if (Status st = reg->UpdateModel(id, model); !st) return net::reply_error(w, st.error().message(), 404);
    auto node = reg->Get(id);
    writeJSON(w, 200,
              json::sorted_object({{"model", model},
                                   {"models", strings_or_null(node ? node->Models : std::vector<std::string>{})},
                                   {"status", "ok"}}));
}

void Handlers::RestartNode(net::Request& r, net::ResponseWriter& w) {
    std::string id = r.path_value("id");
    if (Status st = reg->RequestRestart(id); !st) return net::reply_error(w, st.error().message(), 404);
    logEvent({.kind = "node_restart_requested", .node_id = id});
    writeJSON(w, 202,
              json::sorted_object({{"message", "restart queued; will apply on next heartbeat"},
                                   {"node_id", id},
                                   {"status", "ok"}}));
}

void Handlers::AttachNode(net::Request& r, net::ResponseWriter& w) {
    auto doc = json::parse_json_body(r.body);
    if (!doc) return net::reply_error(w, doc.error().message(), 400);
    std::string address, backend, api_base;
    json::ObjectDecoder d(*doc, "api.attachRequest");
    d.field("address", &address).field("backend", &backend).field("api_base", &api_base);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    address = trim_space(address);
    if (address.empty()) return net::reply_error(w, "address required (host:port, e.g. 192.168.1.42:1234)", 400);
    auto hp = splitHostPort(address);
    if (!hp) return net::reply_error(w, hp.error().message(), 400);

    std::string id = "manual-" + hp->normal;
    std::replace(id.begin(), id.end(), ':', '-');
    if (isOwnCoordinator(hp->host, hp->port, cfg ? cfg->port : 0)) {
        return net::reply_error(
            w,
            hp->normal + " is kilnworth's own coordinator, not a separate model server — attaching it would loop "
                         "back into this app. LM Studio's default port is 1234 (e.g. " +
                hp->host + ":1234) and Ollama's is 11434; attach the port your model server actually listens on.",
            400);
    }
    for (const auto& n : reg->All()) {
        if (n.ID != id && hostOnly(n.Address) == hp->host) {
            return net::reply_error(
                w,
                "a node at " + hp->host + " is already registered as " + quote(n.ID) + " (" + n.Address +
                    ") — a single machine can't usefully serve as two separate inference sources; remove it first "
                    "(Settings → Inference Source → Remove) if you want to replace it",
                409);
        }
    }

    backend = trim_space(backend);
    api_base = trim_space(api_base);
    Ctx probe = r.ctx.with_timeout(kAttachProbeDeadline);
    std::optional<ProbeHit> hit;
    if (!api_base.empty()) {
        auto models = backend == "ollama" ? dispatch::DetectModels(probe, api_base) : dispatch::DetectOpenAIModels(probe, api_base);
        if (models) hit = ProbeHit{backend, api_base, *models};
    } else if (backend == "ollama") {
        std::string base = "http://" + hp->normal;
        if (auto models = dispatch::DetectModels(probe, base)) hit = ProbeHit{backend, base, *models};
    } else if (!backend.empty()) {
        std::string base = "http://" + hp->normal + "/v1";
        if (auto models = dispatch::DetectOpenAIModels(probe, base)) hit = ProbeHit{backend, base, *models};
    } else {
        hit = probeOne(probe, hp->host, hp->port, "");
    }
    if (!hit) {
        return net::reply_error(w,
                                "could not reach an Ollama (GET /api/tags) or OpenAI-compatible (GET /v1/models) API "
                                "at that address — check it's running and reachable from this machine",
                                502);
    }
    registry::Node node;
    node.ID = id;
    node.Address = hp->normal;
    node.Models = hit->models;
    node.Capabilities = {"llm_inference"};
    node.Backend = hit->backend;
    node.APIBase = hit->api_base;
    reg->Register(node);
    logEvent({.kind = "node_attach", .node_id = id});
    auto stored = reg->Get(id);
    writeJSON(w, 201, registry::to_json(stored ? *stored : node));
}

void Handlers::DiscoverNodes(net::Request& r, net::ResponseWriter& w) {
    std::string subnet = cfg ? cfg->discovery_subnet : "";
    if (subnet.empty()) {
        auto local = local_subnet();
        if (!local) return net::reply_error(w, "could not determine this machine's local network address", 500);
        subnet = *local;
    }
    ScanOptions opts;
    opts.subnet = subnet;
    opts.coordinator_port = cfg ? cfg->port : 0;
    for (const auto& n : reg->All()) opts.skip_hosts.push_back(hostOnly(n.Address));
    json::Value candidates = json::Value::array();
    for (const auto& c : scan_subnet(r.ctx, opts)) candidates.push_back(to_json(c));
    writeJSON(w, 200, json::sorted_object({{"candidates", std::move(candidates)}, {"subnet", subnet + ".0/24"}}));
}

}  // namespace kw::api
