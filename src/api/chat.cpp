// POST /v1/chat/completions (plain answers) and GET /v1/models.
//
// The handler is the chat pipeline's spine, in a fixed order of stages: rules, prompt,
// task id, streaming hand-off, exact cache, work context, semantic cache, chain or
// (planner, browser contributions, hybrid or single pool call), cache store, task, event,
// answer. Stages whose component is not part of this build are skipped.

#include <set>

#include "api/chat.h"
#include "api/chat_pipeline.h"
#include "api/server.h"
#include "api/sse.h"
#include "base/gotext.h"
#include "base/log.h"
#include "base/strings.h"
#include "cache/cache.h"
#include "dispatch/pool.h"
#include "registry/registry.h"
#include "store/store.h"

namespace kw::api {

namespace {
constexpr auto kWorkTimeout = std::chrono::minutes(10);
}

int64_t elapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Records outlive the request: a client that went away still leaves its failed task
// behind, so these writes do not run under the request's context.
constexpr auto kRecordTimeout = std::chrono::seconds(5);

void Handlers::recordTask(const store::Task& t) {
    if (store) store->UpsertTask(Ctx::background().with_timeout(kRecordTimeout), t);  // failures are not the caller's
}

void Handlers::storeInCache(const Ctx& ctx, const std::string& model, const std::string& prompt,
                            const std::string& answer) {
    if (!cache || trim_space(answer).empty()) return;
    cache->Set(model, prompt, answer);
    cache->AddSemantic(ctx, model, prompt, answer);
}

void Handlers::logEvent(const store::Event& e) {
    if (store) store->Log(Ctx::background().with_timeout(kRecordTimeout), e);
}

Result<HybridOutcome> Handlers::runHybrid(const Ctx& ctx, const std::string& model, const std::string& text,
                                          activity::Emitter* emitter) {
    std::vector<dispatch::LegResult> legs;
    auto res = pool->ExecuteHybrid(ctx, model, text, &legs);
    for (const auto& leg : legs) {
        activity::Activity a;
        a.node = leg.Provider;
        a.duration_ms = static_cast<int64_t>(leg.DurationMs);
        if (leg.OK) {
            a.kind = "node_selected";
            a.label = "hybrid: " + leg.Provider + " ok";
        } else {
            log::printf("hybrid leg {} failed: {}", quote(leg.Provider), leg.Error);
            a.kind = "error";
            a.label = "hybrid: " + leg.Provider + " failed";
            a.detail = leg.Error;
        }
        activity::Emit(emitter, std::move(a));
    }
    if (!res) return res.error();
    HybridOutcome out;
    out.content = res->Content;
    out.reasoning = res->Reasoning;
    out.worker = "hybrid:" + workerLabel(*res);
    return out;
}

void Handlers::ChatCompletions(net::Request& r, net::ResponseWriter& w) {
    auto decoded = decodeChatRequest(r.body);
    if (!decoded) return net::reply_error(w, decoded.error().message(), 400);
    ChatRequest req = std::move(*decoded);

    if (std::string rules = fullRulesText(); !rules.empty())
        req.messages.insert(req.messages.begin(), {"system", "Custom instructions:\n\n" + rules, ""});
    // Compaction joins here once the compactor exists.
    std::string prompt = joinMessages(req.messages);
    std::string task_id = store::newTaskID();

    if (req.stream) return streamChat(r, w, req, prompt, task_id);

    store::Task task = newChatTask(req, prompt, task_id);

    // An answer from the cache: no model call, no event.
    auto answer_from_cache = [&](const std::string& text, const char* label, const char* worker) {
        statusEmitter emitter(nullptr, bus.get(), task_id, req.client_id);
        activity::Emit(&emitter, {.kind = "node_selected", .label = label, .node = "cache"});
        task.status = "success";
        task.worker = worker;
        task.response = text;
        recordTask(task);
        writeJSON(w, 200, buildResponse(task_id, req.model, text, "", false));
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
    statusEmitter emitter(nullptr, bus.get(), task_id, req.client_id);
    std::string text = prompt;  // planner results and browser keywords lead it once they exist
    activity::Emit(&emitter, {.kind = "inference", .label = "Generating answer"});

    std::string answer, reasoning, worker;
    if (!pool) return net::reply_error(w, "execution pool unavailable", 503);
    if (req.provider == "hybrid") {
        auto out = runHybrid(work, req.model, text, &emitter);
        if (!out) {
            task.status = "failed";
            task.error = out.error().message();
            task.duration_ms = elapsedMs(start);
            recordTask(task);
            return net::reply_error(w, out.error().message(), 502);
        }
        answer = out->content;
        reasoning = out->reasoning;
        worker = out->worker;
    } else {
        auto res = pool->Execute(work, req.model, text, req.provider);
        if (!res) {
            task.status = "failed";
            task.error = res.error().message();
            task.duration_ms = elapsedMs(start);
            recordTask(task);
            return net::reply_error(w, res.error().message(), 502);
        }
        answer = res->Content;
        reasoning = res->Reasoning;
        worker = workerLabel(*res);
        activity::Emit(&emitter, {.kind = "node_selected", .label = "Answered", .node = worker});
    }
    int64_t elapsed = elapsedMs(start);
    storeInCache(work, req.model, prompt, answer);

    task.status = "success";
    task.worker = worker;
    task.response = answer;
    task.duration_ms = elapsed;
    recordTask(task);
    logEvent({.kind = "chat", .model = req.model, .prompt = prompt, .response = answer, .duration_ms = elapsed});

    writeJSON(w, 200, buildResponse(task_id, req.model, answer, reasoning, !task.plan_json.empty()));
}

void Handlers::ListModels(net::Request&, net::ResponseWriter& w) {
    json::Value data = nullptr;
    std::set<std::string> seen;
    if (reg) {
        for (const auto& node : reg->Healthy()) {
            for (const auto& m : node.Models) {
                if (!seen.insert(m).second) continue;
                if (data.is_null()) data = json::Value::array();
                data.push_back({{"id", m}, {"object", "model"}});
            }
        }
    }
    json::Value body = json::Value::object();
    body["object"] = "list";
    body["data"] = std::move(data);
    writeJSON(w, 200, body);
}

}  // namespace kw::api
