// The IDE sessions of the web client over HTTP: listing, creating, reading, updating and
// deleting them, saving their messages, and searching the messages of a workspace.

#include "api/server.h"
#include "base/json_in.h"
#include "base/strings.h"
#include "session/store.h"
#include "workspace/fs.h"

namespace kw::api {

namespace {

constexpr int kListLimit = 50;
constexpr int kSearchLimit = 20;

template <class T>
json::Value list_json(const std::vector<T>& items) {
    json::Value out = json::Value::array();
    for (const auto& i : items) out.push_back(i.to_json());
    return out;
}

// Reads {"messages": [{"role", "html"}, ...]}.
Result<std::vector<session::Message>> messages_from(const nlohmann::json& body) {
    std::vector<session::Message> out;
    json::ObjectDecoder top(body, "api.saveMessagesRequest");
    if (!top.status()) return top.status().error();
    auto it = body.is_object() ? body.find("messages") : body.end();
    if (!body.is_object() || it == body.end() || it->is_null()) return out;
    if (!it->is_array())
        return Error("json: cannot unmarshal " + std::string(it->type_name()) +
                     " into Go struct field saveMessagesRequest.messages of type []session.Message");
    for (const auto& item : *it) {
        session::Message m;
        json::ObjectDecoder d(item, "session.Message");
        d.field("role", &m.role).field("html", &m.html);
        if (!d.status()) return d.status().error();
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

bool Handlers::sessions_unavailable(net::ResponseWriter& w) {
    if (sessions) return false;
    net::reply_error(w, "sessions unavailable", 503);
    return true;
}

void Handlers::ListSessions(net::Request& r, net::ResponseWriter& w) {
    if (!sessions) return writeJSON(w, 200, json::Value::array());
    auto list = sessions->List(r.ctx, r.query("workspace"), kListLimit);
    if (!list) return net::reply_error(w, list.error().message(), 500);
    writeJSON(w, 200, list_json(*list));
}

void Handlers::CreateSession(net::Request& r, net::ResponseWriter& w) {
    if (sessions_unavailable(w)) return;
    // A new chat may be created with no body at all: every field has a default.
    if (trim_space(r.body).empty()) r.body = "{}";
    auto doc = body_or_400(r, w);
    if (!doc) return;
    auto s = session::session_from_json(*doc);
    if (!s) return net::reply_error(w, s.error().message(), 400);
    if (s->id.empty()) s->id = session::NewID();
    if (s->workspace_root.empty()) s->workspace_root = workspace::Root(wsFS);
    if (s->mode.empty()) s->mode = "ask";
    if (Status st = sessions->Create(r.ctx, *s); !st) return net::reply_error(w, st.error().message(), 500);
    writeJSON(w, 201, s->to_json());
}

void Handlers::GetSession(net::Request& r, net::ResponseWriter& w) {
    if (sessions_unavailable(w)) return;
    auto s = sessions->Get(r.ctx, r.path_value("id"));
    if (!s) return net::reply_error(w, s.error().message(), s.error().message() == session::kNoRows ? 404 : 500);
    auto messages = sessions->GetMessages(r.ctx, s->id);
    if (!messages) return net::reply_error(w, messages.error().message(), 500);
    writeJSON(w, 200, json::sorted_object({{"session", s->to_json()}, {"messages", list_json(*messages)}}));
}

void Handlers::UpdateSession(net::Request& r, net::ResponseWriter& w) {
    if (sessions_unavailable(w)) return;
    auto doc = body_or_400(r, w);
    if (!doc) return;
    auto s = session::session_from_json(*doc);
    if (!s) return net::reply_error(w, s.error().message(), 400);
    s->id = r.path_value("id");
    if (Status st = sessions->Update(r.ctx, *s); !st) return net::reply_error(w, st.error().message(), 500);
    writeJSON(w, 200, s->to_json());
}

void Handlers::DeleteSession(net::Request& r, net::ResponseWriter& w) {
    if (sessions_unavailable(w)) return;
    if (Status st = sessions->Delete(r.ctx, r.path_value("id")); !st)
        return net::reply_error(w, st.error().message(), 500);
    w.write_header(204);
}

void Handlers::SaveSessionMessages(net::Request& r, net::ResponseWriter& w) {
    if (sessions_unavailable(w)) return;
    auto doc = body_or_400(r, w);
    if (!doc) return;
    auto messages = messages_from(*doc);
    if (!messages) return net::reply_error(w, messages.error().message(), 400);
    if (Status st = sessions->ReplaceMessages(r.ctx, r.path_value("id"), *messages); !st)
        return net::reply_error(w, st.error().message(), 500);
    writeJSON(w, 200, json::sorted_object({{"status", "ok"}}));
}

void Handlers::SearchSessions(net::Request& r, net::ResponseWriter& w) {
    if (!sessions) return writeJSON(w, 200, json::sorted_object({{"hits", json::Value::array()}}));
    auto hits = sessions->Search(r.ctx, r.query("workspace"), r.query("q"), kSearchLimit);
    if (!hits) return net::reply_error(w, "search: " + hits.error().message(), 500);
    writeJSON(w, 200, json::sorted_object({{"hits", list_json(*hits)}}));
}

}  // namespace kw::api
