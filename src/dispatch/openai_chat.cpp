/*
 * Builds the JSON request for an OpenAI-style chat completions endpoint, sends it, and feeds the
 * answer into an AnswerBuilder. The plain path decodes the whole body at once; the streamed path
 * decodes line by line and keeps one builder across the lines, so text and tool call fragments add
 * up there. Both paths share the request, the readers for reasoning, tool calls and usage, and the
 * final stamping of the result. The result is taken from the builder only after the transport, the
 * HTTP status and the decoding have all been checked.
 */
#include "dispatch/openai_chat.h"

#include "base/json_in.h"
#include "base/strings.h"

namespace kw::dispatch {

namespace {

using nlohmann::json;

// Servers name the reasoning field differently: reasoning_content (DeepSeek, LM Studio) or
// reasoning (vLLM, OpenRouter).
std::string reasoning_of(const json& obj) {
    // The second field is read only when the first yields nothing, so a server that fills both
    // does not get its reasoning doubled.
    std::string r = kw::json::string_field(obj, "reasoning_content");
    return r.empty() ? kw::json::string_field(obj, "reasoning") : r;
}

// Without a `usage` field the builder's counts stay as they are, so a chunk lacking it cannot
// reset what another chunk reported.
void read_usage(const json& doc, AnswerBuilder& out) {
    if (const json* usage = kw::json::present_field(doc, "usage"))
        out.set_usage(kw::json::count_field(*usage, "prompt_tokens"), kw::json::count_field(*usage, "completion_tokens"));
}

// With `fragments` set, the pieces go to the builder under an index that ties them together across
// chunks; otherwise each element is a complete call. A value that is not an array is ignored
// rather than failed.
Status read_tool_calls(const json& calls, bool fragments, AnswerBuilder& out) {
    if (!calls.is_array()) return {};
    int place = 0;
    for (const auto& c : calls) {
        const json* fn = kw::json::present_field(c, "function");
        std::string name = fn ? kw::json::string_field(*fn, "name") : "";
        const json* args = fn ? kw::json::present_field(*fn, "arguments") : nullptr;
        // Arguments normally arrive as a string that already holds JSON text, which is passed on
        // unchanged. A server that sends {"a":1} as a real object has it serialized, so the
        // builder receives text either way.
        std::string text = !args ? "" : args->is_string() ? args->get<std::string>() : dump_json(*args);
        Status st;
        if (fragments) {
            const json* index = kw::json::present_field(c, "index");
            // The position in this chunk's array stands in for a missing index: two calls without
            // one become 0 and 1. The count restarts with every chunk.
            int i = index && index->is_number_integer() ? index->get<int>() : place;
            st = out.add_tool_fragment(i, kw::json::string_field(c, "id"), name, text);
        } else {
            // A complete call without arguments gets an empty object, so its text is still JSON. A
            // fragment above stays empty, because filling it in would corrupt the pieces it is
            // joined with.
            st = out.add_tool_call(kw::json::string_field(c, "id"), name, text.empty() ? "{}" : text);
        }
        if (!st) return st;
        ++place;
    }
    return {};
}

net::ClientRequest request(const std::string& base, const std::string& authorization, const ChatCall& call,
                           const std::string& model, bool stream) {
    // A base ending in /v1/ and one ending in /v1 both lead to /v1/chat/completions.
    net::ClientRequest req = net::json_post(trim_trailing_slashes(base) + "/chat/completions",
                                            openai_chat_body(call, model, stream));
    if (!authorization.empty()) req.headers.set("Authorization", authorization);
    if (stream) req.headers.set("Accept", "text/event-stream");
    return req;
}

// The call must outlive the client's overall limit (answers can take minutes): only the
// caller's context bounds it.
net::HttpClient unbounded(const net::HttpClient& client) { return client.with_timeout(Clock::duration::zero()); }

// Records the model that was asked for and the time since the caller's `start`, which may lie
// before the request was built.
void finish(InvokeResult& r, const std::string& node_id, const std::string& label, const std::string& model,
            Clock::time_point start) {
    r.NodeID = node_id;
    r.Provider = label;
    r.Model = model;
    r.DurationMs = elapsed_ms(start);
}

}  // namespace

// The status travels with the error as well as in its text, because Pool::hybrid tells a 404 from
// other failures by it.
Error returned_error(const std::string& label, int status, const std::string& body) {
    return Error(label + " returned " + std::to_string(status) + ": " + body).with_status(status);
}

std::string openai_chat_body(const ChatCall& call, const std::string& model, bool stream) {
    // The parameters are the base and the fields below are written over them, so the call's own
    // values win: params holding "stream": true still give false when `stream` is false.
    // Parameters that are not an object count as none.
    json body = call.params.is_object() ? call.params : json::object();
    body["model"] = model;
    body["messages"] = call.messages;
    if (call.tools.is_array() && !call.tools.empty()) body["tools"] = call.tools;
    if (!call.tool_choice.is_null()) body["tool_choice"] = call.tool_choice;
    body["stream"] = stream;
    // Usage comes in a last chunk only when asked for.
    if (stream) body["stream_options"] = {{"include_usage", true}};
    return dump_json(body);
}

// Only the first choice is read. A JSON answer without choices still succeeds and adds nothing but
// its usage.
Status read_openai_chat(std::string_view body, AnswerBuilder& out) {
    auto doc = parse_answer(body);
    if (!doc) return Error("not JSON, or larger or deeper than a model answer may be");
    const json* choices = kw::json::present_field(*doc, "choices");
    if (choices && choices->is_array() && !choices->empty()) {
        const json& choice = (*choices)[0];
        if (const json* msg = kw::json::present_field(choice, "message")) {
            if (Status st = out.add_reasoning(reasoning_of(*msg)); !st) return st;
            if (Status st = out.add_content(kw::json::string_field(*msg, "content")); !st) return st;
            if (const json* calls = kw::json::present_field(*msg, "tool_calls"))
                if (Status st = read_tool_calls(*calls, false, out); !st) return st;
        }
        if (std::string reason = kw::json::string_field(choice, "finish_reason"); !reason.empty()) out.set_finish_reason(reason);
    }
    read_usage(*doc, out);
    return {};
}

// True asks for the next line, false ends the stream and an error aborts it. Event-stream lines
// without the "data:" prefix, such as blank separators, carry nothing and just continue.
Result<bool> read_openai_chat_line(std::string_view line, AnswerBuilder& out) {
    if (!line.starts_with("data:")) return true;
    // The space after the 5-character prefix is optional, so "data:[DONE]" and "data: [DONE]" must
    // compare equal.
    std::string payload = trim_space(line.substr(5));
    if (payload.empty()) return true;
    if (payload == "[DONE]") return false;
    auto chunk = parse_answer(payload);
    if (!chunk || !chunk->is_object()) return true;  // unreadable chunks are skipped
    if (const json* err = kw::json::present_field(*chunk, "error")) {
        // An error without a usable message is reported as its raw JSON, so the failure text says
        // something.
        std::string message = err->is_string() ? err->get<std::string>() : kw::json::string_field(*err, "message");
        return Error(message.empty() ? dump_json(*err) : message);
    }
    if (const json* choices = kw::json::present_field(*chunk, "choices"); choices && choices->is_array()) {
        for (const auto& choice : *choices) {
            if (const json* delta = kw::json::present_field(choice, "delta")) {
                if (Status st = out.add_reasoning(reasoning_of(*delta)); !st) return st.error();
                if (Status st = out.add_content(kw::json::string_field(*delta, "content")); !st) return st.error();
                if (const json* calls = kw::json::present_field(*delta, "tool_calls"))
                    if (Status st = read_tool_calls(*calls, true, out); !st) return st.error();
            }
            // Only a non-empty reason is stored, so a later chunk with none does not erase it.
            if (std::string reason = kw::json::string_field(choice, "finish_reason"); !reason.empty()) out.set_finish_reason(reason);
        }
    }
    // Read outside the loop, since the closing usage chunk has an empty `choices` array.
    read_usage(*chunk, out);
    return true;
}

Result<InvokeResult> invokeChatCallHTTP(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                                        const std::string& authorization, const std::string& model,
                                        const ChatCall& call, Clock::time_point start, const std::string& node_id,
                                        const std::string& label) {
    auto res = unbounded(client).send(ctx, request(base, authorization, call, model, false));
    if (!res) return res.error().wrap(label);
    if (res->status != 200) return returned_error(label, res->status, res->body);
    AnswerBuilder answer(nullptr);
    if (Status st = read_openai_chat(res->body, answer); !st) return st.error().wrap("decode " + label + " response");
    InvokeResult out = answer.take();
    finish(out, node_id, label, model, start);
    return out;
}

Result<InvokeResult> invokeChatCallHTTPStream(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                                              const std::string& authorization, const std::string& model,
                                              const ChatCall& call, const DeltaFn& on_delta, Clock::time_point start,
                                              const std::string& node_id, const std::string& label) {
    AnswerBuilder answer(&on_delta);
    bool any_line = false;
    Status broken;
    auto res = unbounded(client).stream_lines(ctx, request(base, authorization, call, model, true), [&](std::string_view line) {
        any_line = true;
        auto more = read_openai_chat_line(line, answer);
        if (!more) {
            // The callback returns false both at the end marker and on a failure; `broken` is what
            // tells the two apart afterwards.
            broken = more.error();
            return false;
        }
        return *more;
    });
    // The wording shows whether the connection failed before the first line ("stream") or after it
    // ("stream read").
    if (!res) return res.error().wrap(label + (any_line ? " stream read" : " stream"));
    // Checked before `broken`, so an answer other than 200 is reported by its status even if one
    // of its lines failed to decode too.
    if (res->status != 200) return returned_error(label, res->status, res->body);
    if (!broken) return broken.error().wrap(label + " stream");
    InvokeResult out = answer.take();
    finish(out, node_id, label, model, start);
    return out;
}

}  // namespace kw::dispatch
