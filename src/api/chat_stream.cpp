// Chat answers as server-sent events in the chunk format of OpenAI's streaming API,
// with `status` events telling what the pipeline is doing.

#include "api/chat.h"
#include "api/chat_pipeline.h"
#include "api/openai_error.h"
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

json::Value usage_json(const ChatAnswer& a) {
    json::Value u = json::Value::object();
    u["prompt_tokens"] = a.prompt_tokens;
    u["completion_tokens"] = a.completion_tokens;
    u["total_tokens"] = a.prompt_tokens + a.completion_tokens;
    return u;
}

// Once the stream has started its status stays 200: failures are told inside it. Write
// errors (the client left) are ignored here; the request's context ends with the client,
// which stops the model call.
class StreamDelivery final : public ChatDelivery {
public:
    StreamDelivery(net::ResponseWriter& w, std::unique_ptr<SSEWriter> sse, std::string id, std::string model,
                   bool named_events, bool include_usage)
        : w_(w),
          sse_(std::move(sse)),
          id_(std::move(id)),
          model_(std::move(model)),
          named_events_(named_events),
          include_usage_(include_usage) {}

    SSEWriter* status_stream() override { return named_events_ ? sse_.get() : nullptr; }

    Result<dispatch::InvokeResult> generate(const Ctx& ctx, dispatch::Pool& pool, const std::string& model,
                                            const std::string& text, const std::string& provider) override {
        return pool.ExecuteStream(ctx, model, text, provider, [&](const std::string& piece) {
            json::Value delta = json::Value::object();
            delta["content"] = piece;
            send_delta(std::move(delta));
        });
    }

    Result<dispatch::InvokeResult> generate_chat(const Ctx& ctx, dispatch::Pool& pool, const std::string& model,
                                                 const dispatch::ChatCall& call, const std::string& provider) override {
        return pool.ExecuteChatStream(ctx, model, call, provider, [&](const dispatch::ChatDelta& d) {
            json::Value delta = json::Value::object();
            if (!d.reasoning.empty()) delta["reasoning_content"] = d.reasoning;
            if (!d.content.empty()) delta["content"] = d.content;
            if (d.tool_index >= 0) delta["tool_calls"] = json::Value::array({tool_fragment(d)});
            send_delta(std::move(delta));
        });
    }

    void whole_answer(const ChatAnswer& a) override {
        if (!a.reasoning.empty()) {
            json::Value delta = json::Value::object();
            delta["reasoning_content"] = a.reasoning;
            send(std::move(delta), false);  // a reasoning chunk has no finish_reason at all
        }
        json::Value delta = json::Value::object();
        if (!a.content.empty()) delta["content"] = a.content;
        if (!a.tool_calls.empty()) {
            json::Value calls = json::Value::array();
            for (size_t i = 0; i < a.tool_calls.size(); ++i) {
                json::Value c = tool_call_json(a.tool_calls[i]);
                calls.push_back(json::Value::object({{"index", i}, {"id", c["id"]}, {"type", "function"},
                                                     {"function", c["function"]}}));
            }
            delta["tool_calls"] = std::move(calls);
        }
        send_delta(std::move(delta));
    }

    void contributed(const std::vector<browser::Contribution>& contributions) override {
        if (!named_events_) return;
        browser::ServedBy by{.primary = "(streaming)", .contributors = {"(streaming)"}, .contributions = contributions};
        for (const auto& c : contributions) by.contributors.push_back(c.node_id);
        (void)sse_->WriteEvent("served_by", json::encode_compact(by.to_json()));
    }

    void fail(const Error& error) override {
        // Nothing sent yet: the failure gets its own status, which clients act on.
        if (!sse_) return write_openai_failure(w_, error);
        if (named_events_) (void)sse_->WriteEvent("error", error.message());
        else (void)sse_->WriteData(errorChunk(error.message()));
        (void)sse_->Done();
    }

    void finish(const ChatAnswer& a, bool, const std::string&) override {
        json::Value last = json::Value::object();
        last["index"] = 0;
        last["delta"] = json::Value::object();
        last["finish_reason"] = a.finish_reason;
        write_chunk(std::move(last));
        if (include_usage_) {
            json::Value v = envelope();
            v["choices"] = json::Value::array();
            v["usage"] = usage_json(a);
            write(json::encode_compact(v));
        }
        if (started()) (void)sse_->Done();
    }

    const char* event_kind() const override { return "chat_stream"; }
    bool keeps_plan() const override { return false; }
    bool finishes_before_records() const override { return true; }

private:
    static json::Value tool_fragment(const dispatch::ChatDelta& d) {
        json::Value fn = json::Value::object();
        if (!d.tool_name.empty()) fn["name"] = d.tool_name;
        fn["arguments"] = d.tool_arguments;
        json::Value c = json::Value::object();
        c["index"] = d.tool_index;
        if (!d.tool_id.empty()) {
            c["id"] = d.tool_id;
            c["type"] = "function";
        }
        c["function"] = std::move(fn);
        return c;
    }

    // The stream starts with the first thing written; false when it cannot.
    bool started() {
        if (sse_) return true;
        if (broken_) return false;
        auto sse = SSEWriter::New(w_);
        if (!sse) {
            broken_ = true;
            return false;
        }
        sse_ = std::move(*sse);
        return true;
    }

    json::Value envelope() const {
        json::Value v = json::Value::object();
        v["id"] = id_;
        v["object"] = "chat.completion.chunk";
        v["created"] = unix_seconds();
        v["model"] = model_;
        return v;
    }

    void write(const std::string& data) {
        if (started()) (void)sse_->WriteData(data);
    }

    void write_chunk(json::Value choice) {
        json::Value v = envelope();
        v["choices"] = json::Value::array({std::move(choice)});
        write(json::encode_compact(v));
    }

    // The first delta of a stream names the role, as OpenAI's streams do.
    void send(json::Value delta, bool with_finish) {
        if (!role_sent_) {
            json::Value with_role = json::Value::object();
            with_role["role"] = "assistant";
            for (auto& [k, v] : delta.items()) with_role[k] = v;
            delta = std::move(with_role);
            role_sent_ = true;
        }
        json::Value choice = json::Value::object();
        choice["index"] = 0;
        choice["delta"] = std::move(delta);
        if (with_finish) choice["finish_reason"] = nullptr;
        write_chunk(std::move(choice));
    }
    void send_delta(json::Value delta) { send(std::move(delta), true); }

    net::ResponseWriter& w_;
    std::unique_ptr<SSEWriter> sse_;
    bool broken_ = false;
    bool role_sent_ = false;
    std::string id_;
    std::string model_;
    bool named_events_;
    bool include_usage_;
};

}  // namespace

Result<std::unique_ptr<ChatDelivery>> new_stream_delivery(const net::Request& r, net::ResponseWriter& w,
                                                        const ChatRequest& req, const std::string& task_id) {
    std::unique_ptr<SSEWriter> sse;
    const bool named = wants_named_events(r);
    if (named) {
        auto started = SSEWriter::New(w);
        if (!started) return started.error();
        sse = std::move(*started);
    }
    return std::unique_ptr<ChatDelivery>(
        new StreamDelivery(w, std::move(sse), "chatcmpl-" + task_id, req.model, named, req.include_usage));
}

}  // namespace kw::api
