// POST /v1/responses: OpenAI's Responses API over the chat pipeline. The request is read
// into the chat form (responses_request.h); the answer goes out as a response object, or
// as the Responses API's typed events when streamed: the response created, each output
// item (a message, a function call) added, its text or arguments in deltas, each item
// done, the response completed.

#include "api/chat.h"
#include "api/chat_pipeline.h"
#include "api/openai_error.h"
#include "api/responses_request.h"
#include "api/server.h"
#include "api/sse.h"
#include "base/ids.h"
#include "dispatch/pool.h"

namespace kw::api {

namespace {

using Json = nlohmann::ordered_json;

// One output item as it is built: a message's text or a function call.
struct OutputItem {
    bool is_call = false;
    std::string id;
    // The id the tool call came with; `id` above is made here, with a msg_ or fc_ prefix.
    std::string call_id;
    std::string name;
    std::string text;  // the message's text, or the call's arguments
};

// Turns the pipeline's calls into one response. When streamed, text and call fragments go through
// add_text and add_call_fragment, which grow items_ and send deltas, and finish closes the items
// and sends the last event. When not streamed, items_ stays empty until finish fills it from the
// answer and writes a single JSON body.
class ResponsesDelivery final : public ChatDelivery {
public:
    ResponsesDelivery(net::ResponseWriter& w, std::string id, std::string model, Json echo, bool streamed)
        : w_(w), id_(std::move(id)), model_(std::move(model)), echo_(std::move(echo)), streamed_(streamed) {
        created_at_ = unix_seconds();
    }

    SSEWriter* status_stream() override { return nullptr; }

    Result<dispatch::InvokeResult> generate(const Ctx& ctx, dispatch::Pool& pool, const std::string& model,
                                            const std::string& text, const std::string& provider) override {
        if (!streamed_) return pool.Execute(ctx, model, text, provider);
        return pool.ExecuteStream(ctx, model, text, provider, [&](const std::string& piece) { add_text(piece); });
    }

    Result<dispatch::InvokeResult> generate_chat(const Ctx& ctx, dispatch::Pool& pool, const std::string& model,
                                                 const dispatch::ChatCall& call, const std::string& provider) override {
        if (!streamed_) return pool.ExecuteChat(ctx, model, call, provider);
        return pool.ExecuteChatStream(ctx, model, call, provider, [&](const dispatch::ChatDelta& d) {
            // A delta can hold text, a call fragment or both; a negative tool_index means it has
            // no fragment.
            if (!d.content.empty()) add_text(d.content);
            if (d.tool_index >= 0) add_call_fragment(d);
        });
    }

    // Sends an answer that is already complete down the same path as streamed pieces: each call
    // becomes one delta with all its arguments, and its position in the list serves as tool_index.
    // Without streaming there is nothing to do, as finish makes the items from the answer it is
    // given.
    void whole_answer(const ChatAnswer& a) override {
        if (!streamed_) return;
        if (!a.content.empty()) add_text(a.content);
        for (size_t i = 0; i < a.tool_calls.size(); ++i) {
            dispatch::ChatDelta d;
            d.tool_index = static_cast<int>(i);
            d.tool_id = a.tool_calls[i].id;
            d.tool_name = a.tool_calls[i].name;
            d.tool_arguments = a.tool_calls[i].arguments;
            add_call_fragment(d);
        }
    }

    void contributed(const std::vector<browser::Contribution>&) override {}

    void fail(const Error& error) override {
        // While no stream is open, the failure can still be an ordinary HTTP error with its own
        // status. Once events have begun, it has to follow them as events.
        if (!sse_) return write_openai_failure(w_, error);
        Json e = {{"type", "error"}, {"code", "server_error"}, {"message", error.message()}, {"param", nullptr}};
        event("error", std::move(e));
        Json failed = response_json("failed");
        failed["error"] = {{"code", "server_error"}, {"message", error.message()}};
        event("response.failed", {{"response", std::move(failed)}});
    }

    void finish(const ChatAnswer& a, bool, const std::string&) override {
        // Filled before response_json is called below, which writes usage as null until then. For
        // example, 12 prompt and 30 completion tokens give a total of 42.
        usage_ = {{"input_tokens", a.prompt_tokens},
                  {"input_tokens_details", {{"cached_tokens", 0}}},
                  {"output_tokens", a.completion_tokens},
                  {"output_tokens_details", {{"reasoning_tokens", 0}}},
                  {"total_tokens", a.prompt_tokens + a.completion_tokens}};
        const bool cut = a.finish_reason == "length";
        // An answer with neither text nor calls still yields one empty message, while one with
        // calls alone yields no message item.
        if (!streamed_) {
            // A whole answer's items are made from it here.
            if (!a.content.empty() || a.tool_calls.empty()) items_.push_back({false, "msg_" + random_hex(12), "", "", a.content});
            for (const auto& c : a.tool_calls) items_.push_back({true, "fc_" + random_hex(12), c.id, c.name, c.arguments});
            Json body = response_json(cut ? "incomplete" : "completed");
            if (cut) body["incomplete_details"] = {{"reason", "max_output_tokens"}};
            return writeJSON(w_, 200, body);
        }
        // Opens the stream if nothing has been sent yet, as with an empty answer. When it cannot
        // be opened, no event could go out, so there is nothing to finish.
        if (!started()) return;
        if (items_.empty()) add_text("");  // every response says something, if only nothing
        // Items are closed together, in output order, because nothing earlier marks the end of
        // one: more text may come after a call has begun.
        for (size_t i = 0; i < items_.size(); ++i) close_item(i);
        Json body = response_json(cut ? "incomplete" : "completed");
        if (cut) body["incomplete_details"] = {{"reason", "max_output_tokens"}};
        event(cut ? "response.incomplete" : "response.completed", {{"response", std::move(body)}});
    }

    const char* event_kind() const override { return streamed_ ? "responses_stream" : "responses"; }
    bool keeps_plan() const override { return !streamed_; }
    bool finishes_before_records() const override { return streamed_; }

private:
    // An item that is not done is shown without its text or arguments, whatever it already holds;
    // clients get those in deltas and then whole when the item closes.
    Json item_json(const OutputItem& it, bool done) const {
        const char* status = done ? "completed" : "in_progress";
        if (it.is_call)
            return {{"type", "function_call"}, {"id", it.id},        {"call_id", it.call_id},
                    {"name", it.name},         {"arguments", done ? it.text : ""}, {"status", status}};
        Json content = Json::array();
        if (done) content.push_back(text_part(it.text));
        return {{"type", "message"}, {"id", it.id}, {"status", status}, {"role", "assistant"}, {"content", content}};
    }

    static Json text_part(const std::string& text) {
        return {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
    }

    Json response_json(const char* status) const {
        Json r = {{"id", id_},       {"object", "response"},         {"created_at", created_at_},
                  {"status", status}, {"model", model_},             {"error", nullptr},
                  {"incomplete_details", nullptr}};
        Json output = Json::array();
        bool done = std::string(status) != "in_progress";
        for (const auto& it : items_) output.push_back(item_json(it, done));
        r["output"] = std::move(output);
        r["parallel_tool_calls"] = true;
        r["tool_choice"] = "auto";
        r["tools"] = Json::array();
        // Echoed keys replace the defaults above, so an echoed tools list takes the place of the
        // empty array. Usage is set afterwards, so an echo cannot override it.
        for (auto& [k, v] : echo_.items()) r[k] = v;
        r["usage"] = usage_.is_null() ? Json(nullptr) : usage_;
        return r;
    }

    // The stream opens on first use, which leaves fail free to answer with a plain HTTP error
    // until then. A failed opening is remembered in broken_ and not tried again.
    bool started() {
        if (sse_) return true;
        if (broken_) return false;
        auto sse = SSEWriter::New(w_);
        if (!sse) {
            broken_ = true;
            return false;
        }
        // Must be set before the two events below: event calls started again, and without sse_
        // that would recurse.
        sse_ = std::move(*sse);
        event("response.created", {{"response", response_json("in_progress")}});
        event("response.in_progress", {{"response", response_json("in_progress")}});
        return true;
    }

    // Numbers run from 0 over the whole stream. The opening events are sent by started before this
    // event takes its number, so response.created gets 0, response.in_progress 1 and the first
    // item's added event 2.
    void event(const std::string& type, Json fields) {
        if (!started()) return;
        Json e = {{"type", type}, {"sequence_number", sequence_++}};
        for (auto& [k, v] : fields.items()) e[k] = std::move(v);
        (void)sse_->WriteEvent(type, json::encode_compact(e));
    }

    // Returns the item's place, which is also its output_index. Callers keep that number rather
    // than a reference, since items_ only grows and a later push_back may move its elements.
    size_t open_item(OutputItem it) {
        (void)started();  // the response is announced before its first item
        // Added only after the stream has started; otherwise the opening events would already list
        // this item in their output.
        items_.push_back(std::move(it));
        size_t index = items_.size() - 1;
        event("response.output_item.added", {{"output_index", index}, {"item", item_json(items_[index], false)}});
        if (!items_[index].is_call)
            event("response.content_part.added", {{"item_id", items_[index].id}, {"output_index", index},
                                                  {"content_index", 0}, {"part", text_part("")}});
        return index;
    }

    // All text goes into one message item, even when calls open between the pieces: with text, a
    // call, then more text, the message stays at place 0 and the call at 1. An empty piece opens
    // the message but sends no delta, which is what finish relies on for an empty answer.
    void add_text(const std::string& piece) {
        if (message_ < 0) message_ = static_cast<int>(open_item({false, "msg_" + random_hex(12), "", "", ""}));
        OutputItem& it = items_[static_cast<size_t>(message_)];
        it.text += piece;
        if (!piece.empty())
            event("response.output_text.delta", {{"item_id", it.id}, {"output_index", message_}, {"content_index", 0},
                                                 {"delta", piece}, {"logprobs", Json::array()}});
    }

    // Fragments are matched by tool_index, which is not the output place: after a message at 0,
    // calls 0 and 1 sit at places 1 and 2. The first fragment opens the item, and later ones add
    // to its arguments.
    void add_call_fragment(const dispatch::ChatDelta& d) {
        auto found = calls_.find(d.tool_index);
        if (found == calls_.end()) {
            size_t index = open_item({true, "fc_" + random_hex(12), d.tool_id, d.tool_name, ""});
            found = calls_.emplace(d.tool_index, index).first;
        }
        OutputItem& it = items_[found->second];
        // A name that comes after the first fragment is taken up here; the added event has gone
        // out without it, so the item's done event is the first to show it.
        if (it.name.empty()) it.name = d.tool_name;
        it.text += d.tool_arguments;
        if (!d.tool_arguments.empty())
            event("response.function_call_arguments.delta",
                  {{"item_id", it.id}, {"output_index", found->second}, {"delta", d.tool_arguments}});
    }

    // Repeats the gathered text whole, from the inside out: the text, its content part, then the
    // item. A call has no content part, so its arguments are followed directly by the item.
    void close_item(size_t index) {
        const OutputItem& it = items_[index];
        if (it.is_call) {
            event("response.function_call_arguments.done",
                  {{"item_id", it.id}, {"output_index", index}, {"arguments", it.text}});
        } else {
            event("response.output_text.done", {{"item_id", it.id}, {"output_index", index}, {"content_index", 0},
                                                {"text", it.text}, {"logprobs", Json::array()}});
            event("response.content_part.done", {{"item_id", it.id}, {"output_index", index}, {"content_index", 0},
                                                 {"part", text_part(it.text)}});
        }
        event("response.output_item.done", {{"output_index", index}, {"item", item_json(it, true)}});
    }

    net::ResponseWriter& w_;
    std::string id_;
    std::string model_;
    Json echo_;
    bool streamed_;
    int64_t created_at_ = 0;
    std::unique_ptr<SSEWriter> sse_;
    bool broken_ = false;
    int64_t sequence_ = 0;
    std::vector<OutputItem> items_;
    int message_ = -1;               // the message item's place, once text came
    std::map<int, size_t> calls_;    // a call's number in the answer -> its item's place
    // Null until finish sets it.
    Json usage_;
};

}  // namespace

// Both readings of the body come before the delivery exists, so a bad request gets a plain 400
// even if it asked for a stream.
void Handlers::Responses(net::Request& r, net::ResponseWriter& w) {
    auto input = read_responses_request(r.body);
    if (!input) return write_invalid_request(w, input.error().message());
    auto decoded = decode_chat_request(input->chat_body);
    if (!decoded) return write_invalid_request(w, decoded.error().message());
    ChatRequest req = std::move(*decoded);
    // The rules have to be in the request before the prompt is made from it on the next line.
    if (std::string rules = fullRulesText(); !rules.empty()) add_system_message(req, "Custom instructions:\n\n" + rules);
    std::string prompt = req.structured ? join_messages(req.messages) : compactPrompt(r.ctx, req);
    std::string task_id = store::newTaskID();
    Json echo(input->echo);
    // The response id is built from the task id, so the two can be matched.
    ResponsesDelivery out(w, "resp_" + task_id, req.model, std::move(echo), req.stream);
    run_chat(r, req, prompt, task_id, out);
}

}  // namespace kw::api
