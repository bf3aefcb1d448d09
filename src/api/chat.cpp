// POST /v1/chat/completions.
//
// The handler is the chat pipeline's spine, in a fixed order of stages: rules, prompt,
// task id, exact cache, work context, semantic cache, chain or (planner, browser
// contributions, hybrid or single pool call), cache store, task, event, answer. The stages
// are the same for plain and streamed answers; only the delivery differs. Stages whose
// component is not part of this build are skipped.
//
// A structured request (tools, tool calls and results, images, parameters) goes to the
// model as messages: it skips the stages that work on one prompt (compaction's budget, the
// semantic cache, the planner, browser contributions), and the exact cache keeps its whole
// answer under the whole request.

#include <functional>

#include "api/chat.h"
#include "api/chat_pipeline.h"
#include "api/openai_error.h"
#include "api/server.h"
#include "api/sse.h"
#include "base/gotext.h"
#include "base/log.h"
#include "base/strings.h"
#include "browser/contribution.h"
#include "cache/cache.h"
#include "chain/engine.h"
#include "dispatch/answer_builder.h"
#include "dispatch/pool.h"
#include "registry/registry.h"
#include "store/store.h"

namespace kw::api {

namespace {

constexpr auto kWorkTimeout = std::chrono::minutes(10);
// What the model is told before the planner's tool results.
constexpr const char* kToolResultsPreamble =
    "Use the following live tool results to answer the user. Do not claim you cannot access the internet — this "
    "information was just retrieved for you.\n\n";

// A chat with nothing to answer it says how to connect something, in the API error and so
// in the chat panel.
Error with_setup_hint(const Error& error) {
    if (error.message().find("no healthy nodes registered") == std::string::npos) return error;
    return Error(error.message() +
                 " — no model server is connected: set provider.ollama_url in config.yaml to an Ollama or "
                 "OpenAI-compatible server and restart, or attach one in Settings → Inference Source")
        .with_status(error.status());
}

// One JSON body once everything is known.
class PlainDelivery final : public ChatDelivery {
public:
    PlainDelivery(net::ResponseWriter& w, std::string task_id, std::string model)
        : w_(w), task_id_(std::move(task_id)), model_(std::move(model)) {}

    SSEWriter* status_stream() override { return nullptr; }
    Result<dispatch::InvokeResult> generate(const Ctx& ctx, dispatch::Pool& pool, const std::string& model,
                                            const std::string& text, const std::string& provider) override {
        return pool.Execute(ctx, model, text, provider);
    }
    Result<dispatch::InvokeResult> generate_chat(const Ctx& ctx, dispatch::Pool& pool, const std::string& model,
                                                 const dispatch::ChatCall& call, const std::string& provider) override {
        return pool.ExecuteChat(ctx, model, call, provider);
    }
    void whole_answer(const ChatAnswer&) override {}
    void contributed(const std::vector<browser::Contribution>& contributions) override {
        contributions_ = contributions;
    }
    void fail(const Error& error) override { write_openai_failure(w_, error); }
    void finish(const ChatAnswer& answer, bool grounded, const std::string& worker) override {
        std::optional<json::Value> served_by;
        if (!contributions_.empty()) {
            browser::ServedBy by{.primary = worker, .contributors = {}, .contributions = contributions_};
            if (!worker.empty()) by.contributors.push_back(worker);
            for (const auto& c : contributions_) by.contributors.push_back(c.node_id);
            served_by = by.to_json();
        }
        writeEncodedJSON(w_, 200, buildResponse(task_id_, model_, answer, grounded, served_by ? &*served_by : nullptr));
    }
    const char* event_kind() const override { return "chat"; }
    bool keeps_plan() const override { return true; }
    bool finishes_before_records() const override { return false; }

private:
    net::ResponseWriter& w_;
    std::string task_id_;
    std::string model_;
    std::vector<browser::Contribution> contributions_;
};

// The exact cache's key text for a structured request: everything that shapes the answer,
// in a canonical order (object keys sorted). It cannot be taken for a prompt, which never
// starts with a control character.
std::string structured_cache_prompt(const dispatch::ChatCall& call) {
    nlohmann::json key = {{"messages", call.messages}, {"params", call.params}, {"tool_choice", call.tool_choice},
                          {"tools", call.tools}};
    return "\x01chat\x01" + dispatch::dump_json(key);
}

// What a task records of an answer that called tools.
std::string recorded_response(const ChatAnswer& a) {
    std::string text = a.content;
    for (const auto& c : a.tool_calls) {
        if (!text.empty()) text += "\n";
        text += "[tool call " + c.name + " " + c.arguments + "]";
    }
    return text;
}

}  // namespace

void Handlers::record_task(const store::Task& t) {
    if (store) store->RecordTask(t);
}

void Handlers::logEvent(const store::Event& e) {
    if (store) store->RecordEvent(e);
}

void Handlers::store_in_cache(const Ctx& ctx, const std::string& model, const std::string& prompt,
                            const std::string& answer) {
    if (!cache || trim_space(answer).empty()) return;
    cache->Set(model, prompt, answer);
    cache->AddSemantic(ctx, model, prompt, answer);
}

Result<HybridOutcome> Handlers::runHybrid(const Ctx& ctx, const std::string& model, const std::string& text,
                                          const dispatch::ChatCall* call, activity::Emitter* emitter) {
    std::vector<dispatch::LegResult> legs;
    auto res = call ? pool->ExecuteHybridChat(ctx, model, *call, &legs) : pool->ExecuteHybrid(ctx, model, text, &legs);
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
    out.worker = "hybrid:" + worker_label(*res);
    out.result = std::move(*res);
    return out;
}

void Handlers::ChatCompletions(net::Request& r, net::ResponseWriter& w) {
    auto decoded = decode_chat_request(r.body);
    if (!decoded) return write_invalid_request(w, decoded.error().message());
    ChatRequest req = std::move(*decoded);

    if (std::string rules = fullRulesText(); !rules.empty()) add_system_message(req, "Custom instructions:\n\n" + rules);
    // A structured conversation goes to the model as it is; its prompt text is only recorded.
    std::string prompt = req.structured && req.chain.empty() ? join_messages(req.messages) : compactPrompt(r.ctx, req);
    std::string task_id = store::newTaskID();

    if (req.stream) {
        auto stream = new_stream_delivery(r, w, req, task_id);
        if (!stream) return net::reply_error(w, stream.error().message(), 500);
        return run_chat(r, req, prompt, task_id, **stream);
    }
    PlainDelivery plain(w, task_id, req.model);
    run_chat(r, req, prompt, task_id, plain);
}

void Handlers::run_chat(net::Request& r, const ChatRequest& req, const std::string& prompt, const std::string& task_id,
                       ChatDelivery& out) {
    store::Task task = new_chat_task(req, prompt, task_id);
    statusEmitter emitter(out.status_stream(), bus.get(), task_id, req.client_id);
    // The outcome goes to the client and into the records in the delivery's order.
    auto settle = [&](const std::function<void()>& records, const std::function<void()>& deliver) {
        if (out.finishes_before_records()) deliver();
        records();
        if (!out.finishes_before_records()) deliver();
    };
    // A chain runs over the prompt whatever else the request carries.
    const bool structured = req.structured && req.chain.empty();
    const std::string cache_prompt = structured ? structured_cache_prompt(req.call) : prompt;

    // An answer from the cache: no model call, no event.
    auto answer_from_cache = [&](const std::string& text, const char* label, const char* worker) {
        activity::Emit(&emitter, {.kind = "node_selected", .label = label, .node = "cache"});
        ChatAnswer answer;
        if (structured) answer = decode_cached_answer(text);
        else answer.content = text;
        task.status = "success";
        task.worker = worker;
        task.response = recorded_response(answer);
        out.whole_answer(answer);
        settle([&] { record_task(task); }, [&] { out.finish(answer, false, ""); });
    };
    if (cache) {
        if (auto hit = cache->Get(req.model, cache_prompt)) return answer_from_cache(*hit, "Answered from cache", "cache");
    }

    Ctx work = r.ctx.with_timeout(kWorkTimeout);
    CancelOnExit cancel_work(work);
    if (cache && !structured) {
        if (auto hit = cache->GetSemantic(work, req.model, prompt))
            return answer_from_cache(*hit, "Answered from cache (semantic match)", "cache:semantic");
    }

    auto start = Clock::now();
    auto fail = [&](const Error& error) {
        task.status = "failed";
        task.error = error.message();
        task.plan_json.clear();  // a failed task keeps no plan or trace
        task.trace_json.clear();
        task.duration_ms = elapsed_ms(start);
        settle([&] { record_task(task); }, [&] { out.fail(with_setup_hint(error)); });
    };

    ChatAnswer answer;
    std::string worker;
    // The answer rests on live tool results (a plan's or a chain's pre-pass).
    bool grounded = false;
    if (!req.chain.empty() && engine) {
        // A chain runs on its own terms: its output comes whole, with no activity records.
        chain::RunResult run;
        if (Status st = engine->RunWithContext(work, req.chain, prompt, req.model, "", run); !st) return fail(st.error());
        answer.content = std::move(run.Output);
        worker = "chain:" + req.chain;
        grounded = run.UsedTools;
        if (out.keeps_plan()) {
            if (!run.Plan.empty()) task.plan_json = chain::planJSON(run.Plan);
            if (!run.Trace.empty()) task.trace_json = chain::traceJSON(run.Trace);
        }
        out.whole_answer(answer);
    } else {
        std::string text = prompt;
        if (!structured && engine && engine->PlannerEnabled()) {
            auto aug = engine->AugmentWithTools(work, lastUserMessage(req.messages, prompt), req.model, &emitter);
            if (!aug.text.empty()) {
                text = kToolResultsPreamble + aug.text + "\nUser request: " + prompt;
                grounded = true;
            }
            if (out.keeps_plan() && !aug.plan.empty()) task.plan_json = chain::planJSON(aug.plan);
        }
        // Browser nodes look at the prompt itself, not at the tool results around it.
        if (!structured) {
            auto contributions = gatherBrowserContributions(work, prompt);
            if (!contributions.empty()) {
                text = browser::injectBrowserKeywords(text, contributions);
                out.contributed(contributions);
            }
        }
        activity::Emit(&emitter, {.kind = "inference", .label = "Generating answer"});

        if (!pool) return fail(Error("execution pool unavailable"));
        if (req.provider == "hybrid") {
            auto hybrid = runHybrid(work, req.model, text, structured ? &req.call : nullptr, &emitter);
            if (!hybrid) return fail(hybrid.error());
            answer = answer_of(hybrid->result);
            worker = std::move(hybrid->worker);
            out.whole_answer(answer);
        } else {
            auto res = structured ? out.generate_chat(work, *pool, req.model, req.call, req.provider)
                                  : out.generate(work, *pool, req.model, text, req.provider);
            if (!res) return fail(res.error());
            answer = answer_of(*res);
            worker = worker_label(*res);
            activity::Emit(&emitter, {.kind = "node_selected", .label = "Answered", .node = worker});
        }
    }
    int64_t elapsed = elapsed_ms(start);
    std::string recorded = recorded_response(answer);
    task.status = "success";
    task.worker = worker;
    task.response = recorded;
    task.duration_ms = elapsed;
    settle(
        [&] {
            if (structured) {
                if (cache && (!trim_space(answer.content).empty() || !answer.tool_calls.empty()))
                    cache->Set(req.model, cache_prompt, encode_cached_answer(answer));
            } else {
                store_in_cache(work, req.model, prompt, answer.content);
            }
            record_task(task);
            logEvent({.kind = out.event_kind(), .model = req.model, .prompt = prompt, .response = recorded,
                      .duration_ms = elapsed});
        },
        [&] { out.finish(answer, grounded, worker); });
}

}  // namespace kw::api
