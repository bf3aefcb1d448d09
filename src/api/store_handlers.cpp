// Events, tasks and memos over the store.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/json_in.h"
#include "store/store.h"

namespace kw::api {

namespace {

constexpr int64_t kDefaultLimit = 50;

// A base-10 64-bit integer with an optional sign, nothing else around it.
bool parse_int64(std::string_view s, int64_t* out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Anything that is not a positive number means the default; large limits are honoured.
int64_t parse_limit(const net::Request& r) {
    int64_t n = 0;
    if (!parse_int64(r.query("limit"), &n) || n <= 0) return kDefaultLimit;
    return n;
}

// A list taken from storage as JSON, with an empty one as null: clients tell "nothing
// stored" from an empty page by it.
template <class T>
json::Value list_or_null(const std::vector<T>& items) {
    if (items.empty()) return nullptr;
    json::Value out = json::Value::array();
    for (const auto& item : items) out.push_back(store::to_json(item));
    return out;
}

bool no_store(store::Store* s, net::ResponseWriter& w) {
    if (s) return false;
    net::reply_error(w, "store unavailable", 503);
    return true;
}

}  // namespace

void Handlers::ListEvents(net::Request& r, net::ResponseWriter& w) {
    if (no_store(store, w)) return;
    auto events = store->Recent(r.ctx, parse_limit(r));
    if (!events) return net::reply_error(w, events.error().message(), 500);
    writeJSON(w, 200, list_or_null(*events));
}

void Handlers::ListTasks(net::Request& r, net::ResponseWriter& w) {
    if (no_store(store, w)) return;
    auto tasks = store->GetTasks(r.ctx, parse_limit(r));
    if (!tasks) return net::reply_error(w, tasks.error().message(), 500);
    json::Value body = json::Value::object();
    body["tasks"] = list_or_null(*tasks);
    writeJSON(w, 200, body);
}

void Handlers::GetMemos(net::Request& r, net::ResponseWriter& w) {
    if (no_store(store, w)) return;
    auto memos = store->GetMemos(r.ctx, parse_limit(r));
    if (!memos) return net::reply_error(w, memos.error().message(), 500);
    // Unlike events and tasks, no memos is an empty list rather than null.
    json::Value list = json::Value::array();
    for (const auto& m : *memos) list.push_back(store::to_json(m));
    json::Value body = json::Value::object();
    body["memos"] = std::move(list);
    writeJSON(w, 200, body);
}

void Handlers::AddMemo(net::Request& r, net::ResponseWriter& w) {
    if (no_store(store, w)) return;
    auto body = json::parse_json_body(r.body);
    if (!body) return net::reply_error(w, body.error().message(), 400);
    std::string text, author;
    Status decoded = json::ObjectDecoder(*body, "api.memoRequest").field("text", &text).field("author", &author).status();
    if (!decoded) return net::reply_error(w, decoded.error().message(), 400);
    if (text.empty()) return net::reply_error(w, "text is required", 400);
    auto id = store->AddMemo(r.ctx, text, author);
    if (!id) return net::reply_error(w, id.error().message(), 500);
    json::Value ok = json::Value::object();
    ok["status"] = "ok";
    writeJSON(w, 201, ok);
}

void Handlers::DeleteMemo(net::Request& r, net::ResponseWriter& w) {
    if (no_store(store, w)) return;
    int64_t id = 0;
    if (!parse_int64(r.path_value("id"), &id)) return net::reply_error(w, "invalid id", 400);
    if (Status st = store->DeleteMemo(r.ctx, id); !st) return net::reply_error(w, st.error().message(), 500);
    w.write_header(204);
}

}  // namespace kw::api
