// Chat answers as server-sent events in the chunk format of OpenAI's streaming API,
// with `status` events telling what the pipeline is doing.

#include "api/chat.h"
#include "api/chat_pipeline.h"
#include "api/server.h"
#include "api/sse.h"
#include "base/strings.h"
#include "cache/cache.h"
#include "dispatch/pool.h"
#include "store/store.h"

namespace kw::api {

namespace {

constexpr auto kWorkTimeout = std::chrono::minutes(10);

// The envelope every chunk of one stream shares, around its single choice.
std::string chunk(const std::string& id, const std::string& model, json::Value choice) {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["object"] = "chat.completion.chunk";
    v["created"] = unixSeconds();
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

}  // namespace

void Handlers::streamChat(net::Request& r, net::ResponseWriter& w, const ChatRequest& req, const std::string& prompt,
                          const std::string& task_id) {
    auto opened = SSEWriter::New(w);
    if (!opened) return net::reply_error(w, opened.error().message(), 500);
    SSEWriter& sse = **opened;
    const std::string id = "chatcmpl-" + task_id;
    const bool named_events = wants_named_events(r);

    store::Task task = newChatTask(req, prompt, task_id);
    // Once the stream has started, a failure is told in an `error` event; the status stays 200.
    auto fail = [&](const std::string& message, int64_t elapsed) {
        if (named_events) sse.WriteEvent("error", message);
        else sse.WriteData(errorChunk(message));
        sse.Done();
        task.status = "failed";
        task.error = message;
        task.duration_ms = elapsed;
        recordTask(task);
    };

    // An answer from the cache arrives in one chunk; no model call, no event.
    auto answer_from_cache = [&](const std::string& text, const char* label, const char* worker) {
        statusEmitter emitter(named_events ? &sse : nullptr, bus.get(), task_id, req.client_id);
        activity::Emit(&emitter, {.kind = "node_selected", .label = label, .node = "cache"});
        sse.WriteData(contentChunk(id, req.model, text, false));
        sse.WriteData(contentChunk(id, req.model, "", true));
        sse.Done();
        task.status = "success";
        task.worker = worker;
        task.response = text;
        recordTask(task);
    };
    if (cache) {
        if (auto hit = cache->Get(req.model, prompt)) return answer_from_cache(*hit, "Answered from cache", "cache");
    }

    Ctx work = r.ctx.with_timeout(kWorkTimeout);
    CancelOnExit cancel_work(work);
    if (cache) {
        if (auto hit = cache->GetSemantic(work, req.model, prompt))
            return answer_from_cache(*hit, "Answered from cache (semantic match)", "cache:semantic");
    }

    auto start = Clock::now();
    statusEmitter emitter(named_events ? &sse : nullptr, bus.get(), task_id, req.client_id);
    std::string text = prompt;  // planner results and browser keywords lead it once they exist
    activity::Emit(&emitter, {.kind = "inference", .label = "Generating answer"});

    if (!pool) return fail("execution pool unavailable", 0);
    std::string answer, worker;
    if (req.provider == "hybrid") {
        auto out = runHybrid(work, req.model, text, &emitter);
        if (!out) return fail(out.error().message(), elapsedMs(start));
        if (!out->reasoning.empty()) sse.WriteData(reasoningChunk(id, req.model, out->reasoning));
        sse.WriteData(contentChunk(id, req.model, out->content, false));
        answer = out->content;
        worker = out->worker;
    } else {
        // Pieces go out as they arrive; a client that left makes the writes fail and the
        // request's context end, which stops the model call.
        auto res = pool->ExecuteStream(work, req.model, text, req.provider, [&](const std::string& piece) {
            sse.WriteData(contentChunk(id, req.model, piece, false));
        });
        if (!res) return fail(res.error().message(), elapsedMs(start));
        answer = res->Content;
        worker = workerLabel(*res);
        activity::Emit(&emitter, {.kind = "node_selected", .label = "Answered", .node = worker});
    }

    sse.WriteData(contentChunk(id, req.model, "", true));
    sse.Done();
    int64_t elapsed = elapsedMs(start);
    storeInCache(work, req.model, prompt, answer);

    task.status = "success";
    task.worker = worker;
    task.response = answer;
    task.duration_ms = elapsed;
    recordTask(task);
    logEvent({.kind = "chat_stream", .model = req.model, .prompt = prompt, .response = answer,
                           .duration_ms = elapsed});
}

}  // namespace kw::api
