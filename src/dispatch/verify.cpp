// Checking whether an API key works against an OpenAI-compatible server, and listing its models.
//
// These requests go to URLs that users type, so they reach only that address (redirects are
// answers, not followed), are bounded in time, and keep only a bounded part of the body: a
// server that redirects to another host, hangs, or streams without end gets nowhere.

#include <algorithm>
#include <cctype>

#include "base/gotext.h"
#include "base/json_in.h"
#include "base/json_out.h"
#include "dispatch/remote.h"
#include "base/strings.h"

namespace kw::dispatch {

namespace {

// Sent on a second model-list request. No provider issues a key like this, so an endpoint
// that answers it with 200 does not look at keys and its first 200 proves nothing.
constexpr const char* kDummyKey = "kw-verify-dummy-key-not-issued-by-any-provider";

constexpr size_t kSnippetBytes = 512;
// A check needs the status and a snippet; a model list of a few thousand entries fits well.
constexpr size_t kCheckBodyCap = 64 * 1024;
constexpr size_t kModelListCap = 4 * 1024 * 1024;
constexpr auto kModelListTimeout = std::chrono::seconds(10);

std::string endpoint(const std::string& base_url, const std::string& path) {
    std::string base = trim_trailing_slashes(base_url);
    if (!base.ends_with(path)) base += path;
    return base;
}

// Enough of an error body to show what the provider complained about without dumping a page.
std::string readErrorSnippet(const std::string& body) {
    std::string s = trim_space(std::string_view(body).substr(0, std::min(body.size(), kSnippetBytes)));
    return s.empty() ? "(empty response body)" : s;
}

// The caller's client lends its settings, never its redirect policy.
net::HttpClient checkingClient(const net::HttpClient* client, Clock::duration bound) {
    net::ClientOptions opts = client ? client->options() : net::ClientOptions{};
    if (!client) opts.timeout = bound;
    opts.follow_redirects = false;
    return net::HttpClient(opts);
}

// The whole answer but at most `cap` bytes of its body; the rest is not read.
Result<net::ClientResponse> sendCapped(const Ctx& ctx, const net::HttpClient& client, const net::ClientRequest& req,
                                       size_t cap) {
    std::string body;
    auto res = client.stream_body(
        ctx, req, [](const net::ClientResponse&) { return true; },
        [&](std::string_view piece) {
            body.append(piece.substr(0, std::min(piece.size(), cap - body.size())));
            return body.size() < cap;
        });
    if (!res) return res.error();
    res->body = std::move(body);
    return res;
}

bool isTimeout(const Ctx& ctx, const Error& err) {
    if (ctx.err() == Ctx::kDeadlineExceeded) return true;
    std::string lower = err.message();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("deadline exceeded") != std::string::npos || lower.find("timeout") != std::string::npos;
}

Verification verifyViaChat(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                           const std::string& key, const std::string& model, Clock::duration bound) {
    json::Value body = json::Value::object();
    body["model"] = model;
    body["messages"] = json::Value::array({{{"role", "user"}, {"content", "ping"}}});
    body["max_tokens"] = 1;
    net::ClientRequest req = net::json_post(endpoint(base, "/chat/completions"), json::encode_compact(body));
    req.headers.set("Authorization", "Bearer " + key);

    auto res = sendCapped(ctx, client, req, kCheckBodyCap);
    if (!res) {
        // A slow or cold-starting model is common; calling that a bad key would send users
        // off to revoke keys that work.
        if (isTimeout(ctx, res.error()))
            return {false, "couldn't confirm — the model didn't respond within " + format_duration(bound) +
                               "; this does not necessarily mean the key is invalid (a slow or cold-starting model "
                               "can cause this, especially reasoning models) — try again or verify with a faster "
                               "model"};
        return {false, res.error().message()};
    }
    int status = res->status;
    std::string code = std::to_string(status);
    if (status >= 200 && status < 300) return {true, "key accepted (verified with a live 1-token completion)"};
    // The key got past authentication; only the test request itself (usually the model) was refused.
    if (status == 400 || status == 404)
        return {true, "key accepted, but the test request was rejected (status " + code + ") — check that model " +
                          quote(model) + " is valid for this provider: " + readErrorSnippet(res->body)};
    if (status == 401 || status == 403)
        return {false, "key rejected (status " + code + ") — it may have been revoked or deleted on the provider's side"};
    if (status == 402) return {false, "key is recognized, but the account has no credits (status 402)"};
    if (status == 429) return {true, "key accepted, but rate-limited right now (status 429)"};
    return {false, "unexpected status " + code + ": " + readErrorSnippet(res->body)};
}

Result<int> getModelsStatus(const Ctx& ctx, const net::HttpClient& client, const std::string& url,
                            const std::string& key) {
    net::ClientRequest req;
    req.url = url;
    req.headers.set("Authorization", "Bearer " + key);
    auto res = sendCapped(ctx, client, req, kCheckBodyCap);
    if (!res) return res.error();
    return res->status;
}

Verification verifyViaModels(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                             const std::string& key) {
    std::string url = endpoint(base, "/models");
    auto status = getModelsStatus(ctx, client, url, key);
    if (!status) return {false, status.error().message()};
    if (*status == 401 || *status == 403)
        return {false, "reachable, but key rejected (status " + std::to_string(*status) + ")"};
    if (*status != 200) return {false, "unexpected status " + std::to_string(*status)};
    // Many local servers and some gateways list models to anyone: only a refusal of a key
    // that cannot be valid shows that the first 200 meant something.
    auto dummy = getModelsStatus(ctx, client, url, kDummyKey);
    if (!dummy || (*dummy != 401 && *dummy != 403))
        return {false,
                "this provider's /models endpoint does not check API keys, so the key cannot be verified this way — "
                "set a Model and verify again for a real check"};
    return {true, "reachable, key accepted"};
}

}  // namespace

Verification VerifyOpenAICompat(const Ctx& ctx, const net::HttpClient* client, const std::string& base_url,
                                const std::string& key, const std::string& model) {
    return VerifyOpenAICompat(ctx, client, base_url, key, model, kVerifyTimeout);
}

Verification VerifyOpenAICompat(const Ctx& ctx, const net::HttpClient* client, const std::string& base_url,
                                const std::string& key, const std::string& model, Clock::duration bound) {
    net::HttpClient checker = checkingClient(client, bound);
    Ctx bounded = ctx.with_timeout(bound);
    Verification v = model.empty() ? verifyViaModels(bounded, checker, base_url, key)
                                   : verifyViaChat(bounded, checker, base_url, key, model, bound);
    v.message = redact_key(std::move(v.message), key);
    return v;
}

Result<std::vector<std::string>> fetchOpenAICompatModels(const Ctx& ctx, const std::string& base_url,
                                                         const std::string& key) {
    net::HttpClient client = checkingClient(nullptr, kModelListTimeout);
    Ctx bounded = ctx.with_timeout(kModelListTimeout);
    net::ClientRequest req;
    req.url = endpoint(base_url, "/models");
    req.headers.set("Authorization", "Bearer " + key);
    auto res = sendCapped(bounded, client, req, kModelListCap);
    if (!res) return Error(redact_key(res.error().message(), key));
    if (res->status != 200)
        return Error(redact_key("provider returned " + std::to_string(res->status) + ": " + trim_space(res->body), key));
    // An answer cut at the cap fails to decode like any other broken one.
    auto doc = json::parse_json_body(res->body);
    if (!doc) return Error(redact_key("decode models response: " + doc.error().message(), key));
    std::vector<std::string> ids;
    if (doc->is_object()) {
        auto data = doc->find("data");
        if (data != doc->end() && data->is_array()) {
            for (const auto& m : *data) {
                if (!m.is_object()) continue;
                auto id = m.find("id");
                if (id != m.end() && id->is_string() && !id->get<std::string>().empty()) ids.push_back(*id);
            }
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace kw::dispatch
