// The activity ring and the recording switch.

#include "api/server.h"
#include "base/json_in.h"

namespace kw::api {

namespace {

constexpr int kDefaultActivityLimit = 200;

std::string cut(std::string s, size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

}  // namespace

void Handlers::ListActivity(net::Request& r, net::ResponseWriter& w) {
    if (!bus) return net::reply_error(w, "activity disabled", 503);
    int limit = kDefaultActivityLimit;
    try {
        size_t used = 0;
        std::string raw = r.query("limit");
        int n = std::stoi(raw, &used);
        if (used == raw.size() && n > 0) limit = n;
    } catch (...) {
    }
    json::Value list = json::Value::array();
    for (const auto& a : bus->Recent(limit, r.query("client_id"), r.query("request_id"))) list.push_back(activity::to_json(a));
    json::Value body = json::Value::object();
    body["activity"] = std::move(list);
    writeJSON(w, 200, body);
}

void Handlers::IngestActivity(net::Request& r, net::ResponseWriter& w) {
    if (!bus) return net::reply_error(w, "activity disabled", 503);
    auto doc = json::parse_json_body(r.body);
    if (!doc) return net::reply_error(w, doc.error().message(), 400);
    activity::Activity a;
    json::ObjectDecoder d(*doc, "api.activityRequest");
    d.field("kind", &a.kind).field("label", &a.label).field("detail", &a.detail).field("request_id", &a.request_id)
        .field("client_id", &a.client_id);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    // Whatever a page sends is cut to sizes the developer panel can show.
    a.kind = cut(a.kind.empty() ? "ui_action" : a.kind, 40);
    a.label = cut(a.label, 120);
    a.detail = cut(a.detail, 300);
    a.request_id = cut(a.request_id, 64);
    a.client_id = cut(a.client_id, 64);
    a.timestamp = activity::now_ms();
    bus->Record(std::move(a));
    w.write_header(202);
}

void Handlers::DebugStatus(net::Request&, net::ResponseWriter& w) {
    json::Value body = json::Value::object();
    body["enabled"] = bus && bus->Enabled();
    writeJSON(w, 200, body);
}

void Handlers::SetDebug(net::Request& r, net::ResponseWriter& w) {
    auto doc = json::parse_json_body(r.body);
    if (!doc) return net::reply_error(w, doc.error().message(), 400);
    bool enabled = false;
    json::ObjectDecoder d(*doc, "api.debugRequest");
    d.field("enabled", &enabled);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    if (bus) bus->SetEnabled(enabled);
    json::Value body = json::Value::object();
    body["enabled"] = enabled;
    writeJSON(w, 200, body);
}

}  // namespace kw::api
