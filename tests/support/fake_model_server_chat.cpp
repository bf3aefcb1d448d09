// The fake model server's chat endpoints: Ollama's /api/chat and OpenAI's chat completions,
// each whole or streamed, with tool calls, JSON answers and usage as the servers' published
// APIs give them.

#include <ctime>

#include "support/fake_chat.h"
#include "support/fake_model_server.h"
#include "support/fake_wire.h"

namespace kw::testing {

using nlohmann::json;
using namespace fake;

// Answers one chat turn in Ollama's form. Refusals return before anything is sent; otherwise the
// answer is settled in full first, then sent as one JSON body or as newline-delimited JSON lines.
// `index` is the slot passed to mark_hangup when a pause or a streamed line fails.
void FakeModelServer::ollama_chat(net::Request& r, net::ResponseWriter& w, const FakeScript& s, const json& req,
                                  size_t index) {
    if (std::string refusal = refuse_conversation(req, ChatDialect::Ollama); !refusal.empty())
        return write_json(w, 400, {{"error", refusal}});
    std::string model = req.value("model", std::string());
    auto [fallback, by_rule] = answer_for(s, chat_prompt(req));
    FakeChatAnswer answer = fake_chat_answer(req, ChatDialect::Ollama, fallback, s.tool_arguments);
    json calls = json::array();
    for (const auto& c : answer.calls) calls.push_back({{"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    // Reasoning rides on every message built here, so a streamed text answer repeats the whole of
    // it in each line except the closing one.
    auto message = [&](const std::string& content) {
        json m = {{"role", "assistant"}, {"content", content}};
        if (!s.reasoning.empty()) m["thinking"] = s.reasoning;
        return m;
    };
    // Shared by both forms: the whole answer adds its message to this object, while the stream
    // sends it last with an empty one.
    json last = {{"model", model}, {"created_at", iso_now()}, {"done", true}, {"done_reason", "stop"},
                 {"total_duration", 1000}, {"prompt_eval_count", s.prompt_tokens}, {"eval_count", s.completion_tokens}};
    if (!req.value("stream", true)) {  // Ollama streams unless told otherwise
        json m = message(answer.text);
        if (!calls.empty()) m["tool_calls"] = calls;
        last["message"] = m;
        return write_json(w, 200, last);
    }
    w.header().set("Content-Type", "application/x-ndjson");
    w.write_header(200);
    // False means the caller can no longer be reached. The flush pushes each line out by itself,
    // so pauses between pieces are visible to the reader.
    auto line = [&](const json& m) {
        json l = {{"model", model}, {"created_at", iso_now()}, {"message", m}, {"done", false}};
        return w.write(l.dump() + "\n") > 0 && w.flush();
    };
    if (!calls.empty()) {
        // Ollama sends each call whole, in one line.
        json m = message("");
        m["tool_calls"] = calls;
        if (!line(m)) return mark_hangup(index);
    } else {
        // The last argument is true when the text is not the plain scripted response, because a
        // rule chose it or fake_chat_answer replaced it; scripted chunks would not match such a
        // text.
        auto pieces = pieces_of(s, answer.text, by_rule || answer.text != fallback);
        for (size_t i = 0; i < pieces.size(); ++i) {
            // The status has already gone out as 200, so a failure here can only show as a dropped
            // connection. With a value of 2, pieces 0 and 1 are sent and the third is not; 0 drops
            // before the first, and an answer of no more than 2 pieces still ends normally.
            if (s.fail_after_chunks >= 0 && static_cast<int>(i) == s.fail_after_chunks) return w.abort();
            if (i > 0 && !pause(r, s.chunk_delay)) return mark_hangup(index);
            // The stamp is taken here, after the pause, so it excludes the chunk delay.
            if (!line(message(s.stamp_chunks ? stamp(s) : pieces[i]))) return mark_hangup(index);
        }
    }
    last["message"] = {{"role", "assistant"}, {"content", ""}};
    w.write(last.dump() + "\n");
}

// Answers one chat turn in OpenAI's form, as a single completion or as server-sent events. The
// stream's order is reasoning, then tool calls or text, the finish reason, optional usage, and the
// end marker. Any failed pause or chunk before the finish reason records a hangup and ends the
// answer there.
void FakeModelServer::openai_chat(net::Request& r, net::ResponseWriter& w, const FakeScript& s, const json& req,
                                  size_t index) {
    if (std::string refusal = refuse_conversation(req, ChatDialect::OpenAI); !refusal.empty())
        return write_json(w, 400, {{"error", {{"message", refusal}, {"type", "invalid_request_error"},
                                              {"param", "messages"}, {"code", nullptr}}}});
    std::string model = req.value("model", std::string());
    // Whole answers are the default here, the reverse of ollama_chat.
    bool stream = req.value("stream", false);
    auto [fallback, by_rule] = answer_for(s, chat_prompt(req));
    FakeChatAnswer answer = fake_chat_answer(req, ChatDialect::OpenAI, fallback, s.tool_arguments);
    const std::string finish = answer.calls.empty() ? "stop" : "tool_calls";
    json usage = {{"prompt_tokens", s.prompt_tokens}, {"completion_tokens", s.completion_tokens},
                  {"total_tokens", s.prompt_tokens + s.completion_tokens}};
    // Taken once, so all chunks of a stream carry the same time, as they do the same id.
    long created = static_cast<long>(std::time(nullptr));
    if (!stream) {
        json message = {{"role", "assistant"}, {"content", answer.calls.empty() ? json(answer.text) : json(nullptr)}};
        if (!s.reasoning.empty()) message["reasoning_content"] = s.reasoning;
        if (!answer.calls.empty()) {
            json calls = json::array();
            // Arguments travel as a string of JSON text, where ollama_chat embeds them as a JSON
            // value.
            for (const auto& c : answer.calls)
                calls.push_back({{"id", c.id}, {"type", "function"},
                                 {"function", {{"name", c.name}, {"arguments", c.arguments.dump()}}}});
            message["tool_calls"] = calls;
        }
        write_json(w, 200, {{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", created},
                            {"model", model},
                            {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
                            {"usage", usage}});
        return;
    }
    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Cache-Control", "no-cache");
    w.write_header(200);
    // The blank line ends each event; without it a reader would join neighbouring chunks into one.
    auto chunk = [&](const json& delta, const json& finish_reason) {
        json c = {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", created},
                  {"model", model},
                  {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
        return w.write("data: " + c.dump() + "\n\n") > 0 && w.flush();
    };
    bool role_sent = false;
    // Adds the role to the first delta only, whichever kind that is. Each call counts as sent, so
    // use it only for a delta about to be written.
    auto with_role = [&](json delta) {
        if (!role_sent) delta["role"] = "assistant";
        role_sent = true;
        return delta;
    };
    // Without reasoning, the short circuit skips with_role, leaving the role for the first call or
    // text piece.
    if (!s.reasoning.empty() && !chunk(with_role({{"reasoning_content", s.reasoning}}), nullptr)) return mark_hangup(index);
    if (!answer.calls.empty()) {
        // The first fragment names the call; its arguments follow in pieces, as OpenAI streams them.
        for (size_t i = 0; i < answer.calls.size(); ++i) {
            const auto& c = answer.calls[i];
            // Later fragments carry only `index`, so that number is what lets a reader join them
            // to this id and name.
            json head = {{"index", i}, {"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", ""}}}};
            if (!chunk(with_role({{"content", nullptr}, {"tool_calls", json::array({head})}}), nullptr))
                return mark_hangup(index);
            std::string args = c.arguments.dump();
            // Neither half need be valid JSON: `{"a":1}` is 7 bytes, giving `{"a` and `":1}`, so a
            // reader must join them before parsing.
            size_t half = args.size() / 2;
            for (const std::string& part : {args.substr(0, half), args.substr(half)}) {
                // Both halves wait, the first one too, since the naming fragment has already gone
                // out.
                if (!pause(r, s.chunk_delay)) return mark_hangup(index);
                json frag = {{"index", i}, {"function", {{"arguments", part}}}};
                if (!chunk({{"tool_calls", json::array({frag})}}, nullptr)) return mark_hangup(index);
            }
        }
    } else {
        auto pieces = pieces_of(s, answer.text, by_rule || answer.text != fallback);
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (s.fail_after_chunks >= 0 && static_cast<int>(i) == s.fail_after_chunks) return w.abort();
            if (i > 0 && !pause(r, s.chunk_delay)) return mark_hangup(index);
            if (!chunk(with_role({{"content", s.stamp_chunks ? stamp(s) : pieces[i]}}), nullptr)) return mark_hangup(index);
        }
    }
    // An empty delta carries the finish reason; every earlier chunk has null there.
    chunk(json::object(), finish);
    // Usage comes in a chunk of its own, and only when asked for.
    const json opts = req.contains("stream_options") ? req["stream_options"] : json();
    // The type check comes first because value() throws on anything but an object, including the
    // null used when the options are absent.
    if (opts.is_object() && opts.value("include_usage", false)) {
        json tail = {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", created},
                     {"model", model}, {"choices", json::array()}, {"usage", usage}};
        w.write("data: " + tail.dump() + "\n\n");
    }
    // This marker is plain text, not JSON. A dropped or abandoned stream returns earlier and never
    // sends it.
    w.write("data: [DONE]\n\n");
}

}  // namespace kw::testing
