// POST /v1/code/completions: an inline completion at the editor's cursor, from a bounded
// window of lines around it, answered from the cache when the same window was asked before.

#include "api/server.h"
#include "base/ids.h"
#include "base/json_in.h"
#include "cache/cache.h"
#include "compact/code.h"
#include "dispatch/fim.h"
#include "dispatch/pool.h"

namespace kw::api {

namespace {

struct CodeCompletionRequest {
    std::string path;
    std::string language;
    std::string prefix;
    std::string suffix;
    int max_tokens = 0;
    std::string provider;
    std::string model;
};

Result<CodeCompletionRequest> decodeCompletionRequest(const std::string& body) {
    auto doc = json::parse_json_body(body);
    if (!doc) return doc.error();
    CodeCompletionRequest req;
    json::ObjectDecoder d(*doc, "api.CodeCompletionRequest");
    d.field("path", &req.path)
        .field("language", &req.language)
        .field("prefix", &req.prefix)
        .field("suffix", &req.suffix)
        .field("max_tokens", &req.max_tokens)
        .field("provider", &req.provider)
        .field("model", &req.model);
    if (!d.status()) return d.status().error();
    return req;
}

// The provider is left out: the same code asked of another provider may be answered from
// what the first one said.
std::string completionCacheKey(const std::string& path, const std::string& model, const std::string& prefix,
                               const std::string& suffix) {
    return "code:" + sha256_hex(path + "|" + model + "|" + prefix + "|" + suffix).substr(0, 16);
}

json::Value completionAnswer(const std::string& text, const std::string& mode, bool cached, double duration_ms) {
    json::Value v = json::Value::object();
    v["completion"] = text;
    v["mode"] = mode;
    if (cached) v["cached"] = true;
    if (duration_ms != 0) v["duration_ms"] = duration_ms;
    return v;
}

}  // namespace

void Handlers::CodeCompletions(net::Request& r, net::ResponseWriter& w) {
    auto decoded = decodeCompletionRequest(r.body);
    if (!decoded) return net::reply_error(w, decoded.error().message(), 400);
    const CodeCompletionRequest& req = *decoded;

    int lines = cfg ? cfg->code.completion_context_lines : codeCfg.completion_context_lines;
    auto [prefix, suffix] = compact::TruncateLines(req.prefix, req.suffix, lines);
    std::string system = compact::BuildCodeSystemPrompt(req.language, req.path);
    std::string key = completionCacheKey(req.path, req.model, prefix, suffix);

    if (cache) {
        if (auto hit = cache->Get(req.model, key)) return writeJSON(w, 200, completionAnswer(*hit, "prefix", true, 0));
    }
    std::string mode;
    auto res = pool->ExecuteCodeCompletion(r.ctx, req.model, system, prefix, suffix, req.provider, &mode);
    if (!res) return net::reply_error(w, res.error().message(), 502);
    std::string text = dispatch::truncateCompletion(dispatch::CleanCompletion(res->Content), req.max_tokens);
    if (cache && !text.empty()) cache->Set(req.model, key, text);
    writeJSON(w, 200, completionAnswer(text, mode, false, res->DurationMs));
}

}  // namespace kw::api
