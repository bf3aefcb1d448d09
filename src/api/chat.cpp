// POST /v1/chat/completions and GET /v1/models.
//
// The handler is the chat pipeline's spine, in a fixed order of stages: rules, prompt,
// task id, exact cache, work context, semantic cache, chain or (planner, browser
// contributions, hybrid or single pool call), cache store, task, event, answer. The stages
// are the same for plain and streamed answers; only the delivery differs. Stages whose
// component is not part of this build are skipped.

#include <functional>
#include <set>

#include "api/chat.h"
#include "api/chat_pipeline.h"
#include "api/server.h"
#include "api/sse.h"
#include "base/gotext.h"
#include "base/log.h"
#include "base/strings.h"
#include "browser/contribution.h"
#include "cache/cache.h"
#include "chain/engine.h"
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
std::string with_setup_hint(const std::string& message) {
    if (message.find("no healthy nodes registered") == std::string::npos) return message;
    return message +
           " — no model server is connected: set provider.ollama_url in config.yaml to an Ollama or "
           "OpenAI-compatible server and restart, or attach one in Settings → Inference Source";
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
    void whole_answer(const std::string&, const std::string&) override {}
    void contributed(const std::vector<browser::Contribution>& contributions) override {
        contributions_ = contributions;
    }
    void fail(const std::string& message) override { net::reply_error(w_, message, 502); }
    void finish(const std::string& content, const std::string& reasoning, bool grounded,
                const std::string& worker) override {
        std::optional<json::Value> served_by;
        if (!contributions_.empty()) {
            browser::ServedBy by{.primary = worker, .contributors = {}, .contributions = contributions_};
            if (!worker.empty()) by.contributors.push_back(worker);
            for (const auto& c : contributions_) by.contributors.push_back(c.node_id);
            served_by = by.to_json();
        }
        writeEncodedJSON(w_, 200, buildResponse(task_id_, model_, content, reasoning, grounded,
                                                served_by ? &*served_by : nullptr));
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
    out.worker = "hybrid:" + worker_label(*res);
    return out;
}

void Handlers::ChatCompletions(net::Request& r, net::ResponseWriter& w) {
    auto decoded = decode_chat_request(r.body);
    if (!decoded) return net::reply_error(w, decoded.error().message(), 400);
    ChatRequest req = std::move(*decoded);

    if (std::string rules = fullRulesText(); !rules.empty())
        req.messages.insert(req.messages.begin(), {"system", "Custom instructions:\n\n" + rules, ""});
    std::string prompt = compactPrompt(r.ctx, req);
    std::string task_id = store::newTaskID();

    if (req.stream) {
        auto stream = new_stream_delivery(r, w, req.model, task_id);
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

    // An answer from the cache: no model call, no event.
    auto answer_from_cache = [&](const std::string& text, const char* label, const char* worker) {
        activity::Emit(&emitter, {.kind = "node_selected", .label = label, .node = "cache"});
        task.status = "success";
        task.worker = worker;
        task.response = text;
        out.whole_answer(text, "");
        settle([&] { record_task(task); }, [&] { out.finish(text, "", false, ""); });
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
    auto fail = [&](const std::string& message) {
        task.status = "failed";
        task.error = message;
        task.plan_json.clear();  // a failed task keeps no plan or trace
        task.trace_json.clear();
        task.duration_ms = elapsed_ms(start);
        settle([&] { record_task(task); }, [&] { out.fail(with_setup_hint(message)); });
    };

    std::string answer, reasoning, worker;
    // The answer rests on live tool results (a plan's or a chain's pre-pass).
    bool grounded = false;
    if (!req.chain.empty() && engine) {
        // A chain runs on its own terms: its output comes whole, with no activity records.
        chain::RunResult run;
        if (Status st = engine->RunWithContext(work, req.chain, prompt, req.model, "", run); !st)
            return fail(st.error().message());
        answer = std::move(run.Output);
        worker = "chain:" + req.chain;
        grounded = run.UsedTools;
        if (out.keeps_plan()) {
            if (!run.Plan.empty()) task.plan_json = chain::planJSON(run.Plan);
            if (!run.Trace.empty()) task.trace_json = chain::traceJSON(run.Trace);
        }
        out.whole_answer(answer, "");
    } else {
        std::string text = prompt;
        if (engine && engine->PlannerEnabled()) {
            auto aug = engine->AugmentWithTools(work, lastUserMessage(req.messages, prompt), req.model, &emitter);
            if (!aug.text.empty()) {
                text = kToolResultsPreamble + aug.text + "\nUser request: " + prompt;
                grounded = true;
            }
            if (out.keeps_plan() && !aug.plan.empty()) task.plan_json = chain::planJSON(aug.plan);
        }
        // Browser nodes look at the prompt itself, not at the tool results around it.
        auto contributions = gatherBrowserContributions(work, prompt);
        if (!contributions.empty()) {
            text = browser::injectBrowserKeywords(text, contributions);
            out.contributed(contributions);
        }
        activity::Emit(&emitter, {.kind = "inference", .label = "Generating answer"});

        if (!pool) return fail("execution pool unavailable");
        if (req.provider == "hybrid") {
            auto hybrid = runHybrid(work, req.model, text, &emitter);
            if (!hybrid) return fail(hybrid.error().message());
            answer = std::move(hybrid->content);
            reasoning = std::move(hybrid->reasoning);
            worker = std::move(hybrid->worker);
            out.whole_answer(answer, reasoning);
        } else {
            auto res = out.generate(work, *pool, req.model, text, req.provider);
            if (!res) return fail(res.error().message());
            answer = std::move(res->Content);
            reasoning = std::move(res->Reasoning);
            worker = worker_label(*res);
            activity::Emit(&emitter, {.kind = "node_selected", .label = "Answered", .node = worker});
        }
    }
    int64_t elapsed = elapsed_ms(start);
    task.status = "success";
    task.worker = worker;
    task.response = answer;
    task.duration_ms = elapsed;
    settle(
        [&] {
            store_in_cache(work, req.model, prompt, answer);
            record_task(task);
            logEvent({.kind = out.event_kind(), .model = req.model, .prompt = prompt, .response = answer,
                      .duration_ms = elapsed});
        },
        [&] { out.finish(answer, reasoning, grounded, worker); });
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
