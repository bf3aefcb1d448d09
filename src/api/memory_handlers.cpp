// Adding to and searching the vector memory.
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/json_in.h"
#include "memory/vector_store.h"

namespace kw::api {

namespace {

constexpr int kDefaultResults = 5;

bool memory_off(memory::VectorStore* mem, net::ResponseWriter& w) {
    if (mem && mem->Enabled()) return false;
    net::reply_error(w, "memory is disabled", 503);
    return true;
}

// `k` as a base-10 integer with an optional sign; anything else, zero or negative means
// the default. Counts beyond an int are as good as "all of them".
int parse_k(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    int64_t n = 0;
    if (s.empty() || s[0] == '+') return kDefaultResults;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return kDefaultResults;
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace

void Handlers::AddMemory(net::Request& r, net::ResponseWriter& w) {
    if (memory_off(mem, w)) return;
    auto body = json::parse_json_body(r.body);
    if (!body) return net::reply_error(w, body.error().message(), 400);
    std::string text;
    nlohmann::json metadata;
    Status decoded =
        json::ObjectDecoder(*body, "api.memoryRequest").field("text", &text).object_field("metadata", &metadata).status();
    if (!decoded) return net::reply_error(w, decoded.error().message(), 400);
    if (text.empty()) return net::reply_error(w, "text is required", 400);
    if (Status st = mem->Add(r.ctx, text, metadata); !st) return net::reply_error(w, st.error().message(), 500);
    json::Value ok = json::Value::object();
    ok["count"] = mem->Count();
    ok["status"] = "ok";
    writeJSON(w, 201, ok);
}

void Handlers::SearchMemory(net::Request& r, net::ResponseWriter& w) {
    if (memory_off(mem, w)) return;
    std::string q = r.query("q");
    if (q.empty()) return net::reply_error(w, "query parameter 'q' is required", 400);
    auto results = mem->Search(r.ctx, q, parse_k(r.query("k")));
    if (!results) return net::reply_error(w, results.error().message(), 500);
    json::Value list = nullptr;  // nothing found is null, not an empty list
    if (!results->empty()) {
        list = json::Value::array();
        for (const auto& res : *results) list.push_back(res.to_json());
    }
    json::Value body = json::Value::object();
    body["count"] = mem->Count();
    body["results"] = std::move(list);
    writeJSON(w, 200, body);
}

}  // namespace kw::api
