// POST /v1/completions: OpenAI's legacy text completion, which editors' autocomplete speaks.
// The prompt is the text before the cursor and `suffix` the text after it; the code
// completion path answers (fill-in-the-middle where the node can).

#include "api/chat.h"
#include "api/openai_error.h"
#include "api/server.h"
#include "api/sse.h"
#include "base/ids.h"
#include "base/json_in.h"
#include "compact/code.h"
#include "dispatch/fim.h"
#include "dispatch/pool.h"

namespace kw::api {

namespace {

struct TextCompletionRequest {
    std::string model;
    std::string prompt;
    std::string suffix;
    int max_tokens = 0;
    bool stream = false;
    bool include_usage = false;
    std::string provider;
};

Result<TextCompletionRequest> decode_text_completion(const std::string& body) {
    auto doc = json::parse_json_body(body);
    if (!doc) return doc.error();
    if (!doc->is_object()) return Error("request body must be a JSON object");
    const auto& d = *doc;
    TextCompletionRequest req;
    auto text = [&](const char* key, std::string* out) -> Status {
        if (!d.contains(key) || d[key].is_null()) return {};
        if (!d[key].is_string()) return Error(std::string("\"") + key + "\" must be a string");
        *out = d[key].get<std::string>();
        return {};
    };
    if (Status st = text("model", &req.model); !st) return st.error();
    if (Status st = text("suffix", &req.suffix); !st) return st.error();
    if (Status st = text("provider", &req.provider); !st) return st.error();
    if (d.contains("prompt")) {
        const auto& p = d["prompt"];
        if (p.is_string()) req.prompt = p.get<std::string>();
        else if (p.is_array() && p.size() == 1 && p[0].is_string()) req.prompt = p[0].get<std::string>();
        else if (!p.is_null()) return Error("\"prompt\" must be a string (one prompt per request)");
    }
    if (d.contains("max_tokens") && !d["max_tokens"].is_null()) {
        if (!d["max_tokens"].is_number_integer()) return Error("\"max_tokens\" must be a whole number");
        req.max_tokens = d["max_tokens"].get<int>();
    }
    if (d.contains("n") && !d["n"].is_null() && d["n"] != 1) return Error("\"n\" greater than 1 is not supported: ask once per answer");
    if (d.contains("stream") && d["stream"].is_boolean()) req.stream = d["stream"].get<bool>();
    if (d.contains("stream_options") && d["stream_options"].is_object())
        req.include_usage = d["stream_options"].value("include_usage", false);
    return req;
}

json::Value choice_json(const std::string& text, const char* finish) {
    json::Value c = json::Value::object();
    c["text"] = text;
    c["index"] = 0;
    c["logprobs"] = nullptr;
    c["finish_reason"] = finish ? json::Value(finish) : json::Value(nullptr);
    return c;
}

json::Value usage_json(const dispatch::InvokeResult& r) {
    return json::Value::object({{"prompt_tokens", r.PromptTokens},
                                {"completion_tokens", r.CompletionTokens},
                                {"total_tokens", r.PromptTokens + r.CompletionTokens}});
}

json::Value envelope(const std::string& id, const std::string& model) {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["object"] = "text_completion";
    v["created"] = unix_seconds();
    v["model"] = model;
    return v;
}

}  // namespace

void Handlers::TextCompletions(net::Request& r, net::ResponseWriter& w) {
    auto req = decode_text_completion(r.body);
    if (!req) return write_invalid_request(w, req.error().message());
    if (!pool) return write_openai_error(w, 503, "execution pool unavailable", "server_error", "");
    int lines = cfg ? cfg->code.completion_context_lines : codeCfg.completion_context_lines;
    auto [prefix, suffix] = compact::TruncateLines(req->prompt, req->suffix, lines);
    std::string system = compact::BuildCodeSystemPrompt("", "");
    std::string mode;
    auto res = pool->ExecuteCodeCompletion(r.ctx, req->model, system, prefix, suffix, req->provider, &mode);
    if (!res) return write_openai_failure(w, res.error());
    std::string text = dispatch::truncateCompletion(dispatch::CleanCompletion(res->Content), req->max_tokens);
    std::string id = "cmpl-" + random_hex(12);
    if (!req->stream) {
        json::Value v = envelope(id, req->model);
        v["choices"] = json::Value::array({choice_json(text, "stop")});
        v["usage"] = usage_json(*res);
        return writeJSON(w, 200, v);
    }
    // The completion is cleaned as a whole before it is sent, so it goes in one piece.
    auto sse = SSEWriter::New(w);
    if (!sse) return;
    json::Value piece = envelope(id, req->model);
    piece["choices"] = json::Value::array({choice_json(text, nullptr)});
    (void)(*sse)->WriteData(json::encode_compact(piece));
    json::Value last = envelope(id, req->model);
    last["choices"] = json::Value::array({choice_json("", "stop")});
    (void)(*sse)->WriteData(json::encode_compact(last));
    if (req->include_usage) {
        json::Value u = envelope(id, req->model);
        u["choices"] = json::Value::array();
        u["usage"] = usage_json(*res);
        (void)(*sse)->WriteData(json::encode_compact(u));
    }
    (void)(*sse)->Done();
}

}  // namespace kw::api
