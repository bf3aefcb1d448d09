// Chat answers as server-sent events in the chunk format of OpenAI's streaming API,
// with `status` events telling what the pipeline is doing.

#include "api/chat.h"
#include "api/chat_pipeline.h"
#include "api/sse.h"
#include "base/strings.h"
#include "browser/contribution.h"
#include "dispatch/pool.h"

namespace kw::api {

namespace {

// Progress (`status`, `served_by`) and failures as named events are for clients that ask
// for them with this header: OpenAI's SDKs read every named event as a completion chunk
// and break on them, so by default a stream carries only what OpenAI's own streams carry,
// and a failure arrives as a chunk holding an `error` object, which those SDKs raise.
constexpr const char* kEventsHeader = "X-Kilnworth-Stream-Events";

bool wants_named_events(const net::Request& r) {
    return to_lower(r.headers.get(kEventsHeader)).find("status") != std::string::npos;
}

std::string errorChunk(const std::string& message) {
    json::Value err = json::Value::object();
    err["message"] = message;
    err["type"] = "server_error";
    json::Value v = json::Value::object();
    v["error"] = std::move(err);
    return json::encode_compact(v);
}

// The envelope every chunk of one stream shares, around its single choice.
std::string chunk(const std::string& id, const std::string& model, json::Value choice) {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["object"] = "chat.completion.chunk";
    v["created"] = unix_seconds();
    v["model"] = model;
    v["choices"] = json::Value::array({std::move(choice)});
    return json::encode_compact(v);
}

// A content chunk: `delta.content` left out when empty, `finish_reason` null or "stop".
std::string contentChunk(const std::string& id, const std::string& model, const std::string& content, bool last) {
    json::Value delta = json::Value::object();
    if (!content.empty()) delta["content"] = content;
    json::Value choice = json::Value::object();
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = last ? json::Value("stop") : json::Value(nullptr);
    return chunk(id, model, std::move(choice));
}

// A reasoning chunk has no finish_reason at all.
std::string reasoningChunk(const std::string& id, const std::string& model, const std::string& reasoning) {
    json::Value delta = json::Value::object();
    if (!reasoning.empty()) delta["reasoning_content"] = reasoning;
    json::Value choice = json::Value::object();
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    return chunk(id, model, std::move(choice));
}

// Once the stream has started its status stays 200: failures are told inside it. Write
// errors (the client left) are ignored here; the request's context ends with the client,
// which stops the model call.
class StreamDelivery final : public ChatDelivery {
public:
    StreamDelivery(std::unique_ptr<SSEWriter> sse, std::string id, std::string model, bool named_events)
        : sse_(std::move(sse)), id_(std::move(id)), model_(std::move(model)), named_events_(named_events) {}

    SSEWriter* status_stream() override { return named_events_ ? sse_.get() : nullptr; }

    Result<dispatch::InvokeResult> generate(const Ctx& ctx, dispatch::Pool& pool, const std::string& model,
                                            const std::string& text, const std::string& provider) override {
        return pool.ExecuteStream(ctx, model, text, provider, [&](const std::string& piece) {
            (void)sse_->WriteData(contentChunk(id_, model_, piece, false));
        });
    }

    void whole_answer(const std::string& content, const std::string& reasoning) override {
        if (!reasoning.empty()) (void)sse_->WriteData(reasoningChunk(id_, model_, reasoning));
        (void)sse_->WriteData(contentChunk(id_, model_, content, false));
    }

    void contributed(const std::vector<browser::Contribution>& contributions) override {
        if (!named_events_) return;
        browser::ServedBy by{.primary = "(streaming)", .contributors = {"(streaming)"}, .contributions = contributions};
        for (const auto& c : contributions) by.contributors.push_back(c.node_id);
        (void)sse_->WriteEvent("served_by", json::encode_compact(by.to_json()));
    }

    void fail(const std::string& message) override {
        if (named_events_) (void)sse_->WriteEvent("error", message);
        else (void)sse_->WriteData(errorChunk(message));
        (void)sse_->Done();
    }

    void finish(const std::string&, const std::string&, bool, const std::string&) override {
        (void)sse_->WriteData(contentChunk(id_, model_, "", true));
        (void)sse_->Done();
    }

    const char* event_kind() const override { return "chat_stream"; }
    bool keeps_plan() const override { return false; }
    bool finishes_before_records() const override { return true; }

private:
    std::unique_ptr<SSEWriter> sse_;
    std::string id_;
    std::string model_;
    bool named_events_;
};

}  // namespace

Result<std::unique_ptr<ChatDelivery>> new_stream_delivery(const net::Request& r, net::ResponseWriter& w,
                                                        const std::string& model, const std::string& task_id) {
    auto sse = SSEWriter::New(w);
    if (!sse) return sse.error();
    return std::unique_ptr<ChatDelivery>(
        new StreamDelivery(std::move(*sse), "chatcmpl-" + task_id, model, wants_named_events(r)));
}

}  // namespace kw::api
