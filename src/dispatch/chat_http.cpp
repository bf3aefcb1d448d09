#include "dispatch/chat_http.h"

#include "base/json_in.h"
#include "dispatch/openai_chat.h"
#include "dispatch/context_window.h"
#include "base/strings.h"

namespace kw::dispatch {

namespace {

net::ClientRequest chat_request(const std::string& base, const std::string& authorization, const std::string& model,
                                const std::string& prompt, bool stream) {
    std::string url = trim_trailing_slashes(base);
    json::Value body = json::Value::object();
    body["model"] = model;
    body["messages"] = json::Value::array({{{"role", "user"}, {"content", clampPromptToModel(prompt, model)}}});
    body["stream"] = stream;
    body["max_tokens"] = answer_reserve(ContextWindow(model));
    // Usage comes in a last chunk only when asked for.
    if (stream) body["stream_options"] = json::Value::object({{"include_usage", true}});
    net::ClientRequest req = net::json_post(url + "/chat/completions", json::encode_compact(body));
    if (!authorization.empty()) req.headers.set("Authorization", authorization);
    if (stream) req.headers.set("Accept", "text/event-stream");
    return req;
}

// The chat call must outlive the client's overall limit (answers can take minutes):
// only the caller's context bounds it.
net::HttpClient unbounded(const net::HttpClient& client) { return client.with_timeout(Clock::duration::zero()); }

}  // namespace

json::Value to_json(const InvokeResult& r) {
    json::Value v = json::Value::object();
    v["content"] = r.Content;
    if (!r.Reasoning.empty()) v["reasoning"] = r.Reasoning;
    v["node_id"] = r.NodeID;
    v["model"] = r.Model;
    v["duration_ms"] = r.DurationMs;
    v["cached"] = r.Cached;
    if (!r.Provider.empty()) v["provider"] = r.Provider;
    if (r.PromptTokens != 0) v["prompt_tokens"] = r.PromptTokens;
    if (r.CompletionTokens != 0) v["completion_tokens"] = r.CompletionTokens;
    return v;
}

Result<InvokeResult> invokeChatHTTP(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                                    const std::string& authorization, const std::string& model,
                                    const std::string& prompt, Clock::time_point start, const std::string& node_id,
                                    const std::string& label) {
    auto res = unbounded(client).send(ctx, chat_request(base, authorization, model, prompt, false));
    if (!res) return res.error().wrap(label);
    if (res->status != 200) return returned_error(label, res->status, res->body);
    auto doc = json::parse_json_body(res->body);
    if (!doc) return doc.error().wrap("decode " + label + " response");

    InvokeResult out;
    const auto& choices = (*doc).is_object() && (*doc).contains("choices") ? (*doc)["choices"] : nlohmann::json();
    if (choices.is_array() && !choices.empty()) {
        const auto& msg = choices[0].is_object() && choices[0].contains("message") ? choices[0]["message"] : nlohmann::json();
        std::string content = json::string_field(msg, "content"), reasoning = json::string_field(msg, "reasoning_content");
        // Reasoning models sometimes answer in the reasoning field alone; that is then the answer.
        if (content.empty() && !reasoning.empty()) {
            out.Content = reasoning;
        } else {
            out.Content = content;
            out.Reasoning = reasoning;
        }
        if (choices[0].is_object()) out.FinishReason = json::string_field(choices[0], "finish_reason");
    }
    if ((*doc).is_object() && (*doc).contains("usage")) {
        out.PromptTokens = json::count_field((*doc)["usage"], "prompt_tokens");
        out.CompletionTokens = json::count_field((*doc)["usage"], "completion_tokens");
    }
    out.NodeID = node_id;
    out.Provider = label;
    out.Model = model;
    out.DurationMs = elapsed_ms(start);
    return out;
}

Result<InvokeResult> invokeChatHTTPStream(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                                          const std::string& authorization, const std::string& model,
                                          const std::string& prompt, const ChunkFn& on_chunk, Clock::time_point start,
                                          const std::string& node_id, const std::string& label) {
    std::string answer, reasoning, finish_reason;
    int prompt_tokens = 0, completion_tokens = 0;
    bool any_line = false;
    auto res = unbounded(client).stream_lines(
        ctx, chat_request(base, authorization, model, prompt, true), [&](std::string_view line) {
            any_line = true;
            if (!line.starts_with("data:")) return true;
            std::string payload = trim_space(line.substr(5));
            if (payload.empty()) return true;
            if (payload == "[DONE]") return false;
            auto chunk = nlohmann::json::parse(payload, nullptr, false);
            if (chunk.is_discarded() || !chunk.is_object()) return true;
            if (auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
                prompt_tokens = json::count_field(*usage, "prompt_tokens");
                completion_tokens = json::count_field(*usage, "completion_tokens");
            }
            if (!chunk.contains("choices") || !chunk["choices"].is_array()) return true;
            for (const auto& choice : chunk["choices"]) {
                if (!choice.is_object()) continue;
                if (std::string reason = json::string_field(choice, "finish_reason"); !reason.empty()) finish_reason = reason;
                if (!choice.contains("delta")) continue;
                const auto& delta = choice["delta"];
                std::string piece = json::string_field(delta, "content");
                if (!piece.empty()) {
                    answer += piece;
                    on_chunk(piece);
                }
                reasoning += json::string_field(delta, "reasoning_content");
            }
            return true;
        });
    if (!res) return res.error().wrap(label + (any_line ? " stream read" : " stream"));
    if (res->status != 200) return returned_error(label, res->status, res->body);

    InvokeResult out;
    if (answer.empty() && !reasoning.empty()) {
        on_chunk(reasoning);
        out.Content = reasoning;
    } else {
        out.Content = answer;
        out.Reasoning = reasoning;
    }
    out.PromptTokens = prompt_tokens;
    out.CompletionTokens = completion_tokens;
    out.FinishReason = finish_reason;
    out.NodeID = node_id;
    out.Provider = label;
    out.Model = model;
    out.DurationMs = elapsed_ms(start);
    return out;
}

}  // namespace kw::dispatch
