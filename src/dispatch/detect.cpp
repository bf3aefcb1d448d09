#include "dispatch/detect.h"

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "base/strings.h"

namespace kw::dispatch {

namespace {

constexpr auto kDetectTimeout = std::chrono::seconds(5);

// GETs `url` on a fresh client and returns the body of a 200 answer.
Result<std::string> fetch(const Ctx& ctx, const std::string& url, const std::string& status_prefix) {
    net::ClientOptions opts;
    opts.timeout = kDetectTimeout;
    net::HttpClient client(opts);
    net::ClientRequest req;
    req.url = url;
    auto res = client.send(ctx, req);
    if (!res) return res.error();
    if (res->status != 200) return Error(status_prefix + ": status " + std::to_string(res->status));
    return std::move(res->body);
}

// Collects `key` of every object in the array `list_key` of a JSON document.
Result<std::vector<std::string>> names(const std::string& body, const char* list_key, const char* key) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("invalid character in model list");
    std::vector<std::string> out;
    auto it = doc.find(list_key);
    if (it == doc.end() || !it->is_array()) return out;
    for (const auto& entry : *it) {
        if (!entry.is_object()) continue;
        auto v = entry.find(key);
        out.push_back(v != entry.end() && v->is_string() ? v->get<std::string>() : "");
    }
    return out;
}

}  // namespace

Result<std::vector<std::string>> DetectModels(const Ctx& ctx, const std::string& base_url) {
    auto body = fetch(ctx, trim_trailing_slashes(base_url) + "/api/tags", "ollama tags");
    if (!body) return body.error();
    return names(*body, "models", "name");
}

Result<std::vector<std::string>> DetectOpenAIModels(const Ctx& ctx, const std::string& base_url) {
    std::string url = trim_trailing_slashes(base_url);
    if (!url.ends_with("/models")) url += "/models";
    auto body = fetch(ctx, url, "v1/models");
    if (!body) return body.error();
    return names(*body, "data", "id");
}

}  // namespace kw::dispatch
