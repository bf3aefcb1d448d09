/*
 * Turns one input into one answer by driving model calls, either step by step through a loaded
 * chain or with a single direct prompt. RunWithContext resets the result, may plan and run tools
 * to extend the context, then hands a chain it finds to run_steps, which feeds the output of one
 * step or parallel group into the next. runStep renders, asks and extracts for one step and
 * reports through its own StepRun. In the JSON forms, run and step durations are nanoseconds while
 * trace durations are milliseconds.
 */
#include "chain/engine.h"


#include "base/gotext.h"
#include "base/json_untrusted.h"
#include "base/parallel.h"

namespace kw::chain {

namespace {

int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double whole_ms(Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int64_t nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// The model call of a step; whatever the invoker throws is that step's failure.
Result<std::string> ask(Invoker* invoker, const Ctx& ctx, const std::string& model, const std::string& prompt) {
    if (!invoker) return Error("no model invoker");
    try {
        return invoker->Invoke(ctx, model, prompt);
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("model call failed");
    }
}

}  // namespace

json::Value StepResult::to_json() const {
    json::Value v = json::Value::object();
    v["name"] = Name;
    v["output"] = Output;
    v["duration_ms"] = nanos(Duration);
    if (!Error.empty()) v["error"] = Error;
    return v;
}

json::Value TraceEntry::to_json() const {
    json::Value v = json::Value::object();
    v["step"] = Step;
    v["name"] = Name;
    if (!Description.empty()) v["description"] = Description;
    if (!NodeID.empty()) v["node_id"] = NodeID;
    v["duration_ms"] = DurationMs;
    v["timestamp"] = Timestamp;
    return v;
}

json::Value RunResult::to_json() const {
    json::Value v = json::Value::object();
    v["chain"] = Chain;
    // A run without steps, such as a direct answer, is written as null rather than an empty array.
    json::Value steps = Steps.empty() ? json::Value(nullptr) : json::Value::array();
    for (const auto& s : Steps) steps.push_back(s.to_json());
    v["steps"] = std::move(steps);
    v["output"] = Output;
    v["duration_ms"] = nanos(Duration);
    // planJSON returns text, so it is parsed back to nest as an array instead of a quoted string.
    // An empty plan or trace leaves its key out.
    if (!Plan.empty()) v["plan"] = json::Value::parse(planJSON(Plan));
    if (!Trace.empty()) v["trace"] = json::Value::parse(traceJSON(Trace));
    return v;
}

std::string traceJSON(const std::vector<TraceEntry>& trace) {
    json::Value arr = json::Value::array();
    for (const auto& t : trace) arr.push_back(t.to_json());
    return json::encode_compact(arr);
}

std::optional<std::string> extractJSON(const std::string& raw, const std::string& key) {
    // The answer is the model's: it is measured before a document is built, and the value
    // found is printed again below.
    auto v = json::parse_untrusted(strip_code_fence(raw));
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find(key);
    if (it == v->end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // Goes through text to become a json::Value for encode_compact. With key "n", {"n": [1, 2]}
    // gives [1,2], while {"n": "x"} has already returned x without its quotes.
    return json::encode_compact(json::Value::parse(it->dump()));
}

Engine::StepRun Engine::runStep(const Ctx& ctx, const Step& step, int position, const std::string& input,
                                const std::string& prior, const std::string& context_text,
                                const std::string& model) const {
    auto start = Clock::now();
    StepRun run;
    run.result.Name = step.name;
    run.trace.Step = position;
    run.trace.Name = step.name;
    run.trace.Timestamp = unix_ms();
    auto finish_trace = [&] { run.trace.DurationMs = whole_ms(Clock::now() - start); };

    // A template error ends the step before any model call: its Duration stays zero, yet the trace
    // still gets the time spent.
    auto prompt = step.render({{"Input", input}, {"PriorOutput", prior}, {"Context", context_text}});
    if (!prompt) {
        run.status = prompt.error().wrap("template");
        run.result.Error = prompt.error().message();
        finish_trace();
        return run;
    }
    auto answer = ask(invoker_, ctx, step.model.empty() ? model : step.model, *prompt);
    run.result.Duration = Clock::now() - start;
    finish_trace();
    if (!answer) {
        run.status = answer.error();
        run.result.Error = answer.error().message();
        return run;
    }
    run.result.Output = *answer;
    // A missing key or an answer that is not a JSON object does not fail the step: the raw answer
    // stays as its output.
    if (!step.extract_key.empty())
        if (auto found = extractJSON(*answer, step.extract_key)) run.result.Output = std::move(*found);
    return run;
}

Status Engine::run_steps(const Ctx& ctx, const ChainDef& def, const std::string& input, const std::string& model,
                        const std::string& context_text, RunResult& out) const {
    auto start = Clock::now();
    std::string prior = input;
    size_t i = 0;
    while (i < def.steps.size()) {
        size_t end = i + 1;
        // Grows the group over neighbouring parallel steps. With flags off, on, on, off the groups
        // are steps 0, 1 to 2, and 3.
        if (def.steps[i].parallel)
            while (end < def.steps.size() && def.steps[end].parallel) ++end;
        // A group's members run side by side (a lone step on this thread); each writes only
        // its own slot, and the slots are read once all are done.
        std::vector<StepRun> runs(end - i);
        // Every member gets the same prior, the output before the group, because prior changes
        // only after the group is done. Positions count from 1 across the whole chain.
        parallel_for(runs.size(), runs.size(), [&](size_t k) {
            runs[k] = runStep(ctx, def.steps[i + k], static_cast<int>(i + k + 1), input, prior, context_text, model);
        });

        const StepRun* failed = nullptr;
        std::string group_text;
        // Collects in definition order, whatever order the members finished in. The whole group's
        // steps and traces are kept even if one failed, and the first failure in that order names
        // the error.
        for (size_t k = 0; k < runs.size(); ++k) {
            out.Steps.push_back(runs[k].result);
            out.Trace.push_back(runs[k].trace);
            if (!runs[k].status && !failed) failed = &runs[k];
            if (k > 0) group_text += "\n\n";
            group_text += "### " + runs[k].result.Name + "\n" + runs[k].result.Output;
        }
        if (failed) {
            out.Output.clear();
            out.Duration = {};
            return Error("step " + quote(failed->result.Name) + ": " + failed->status.error().message());
        }
        // A plain step passes on its bare output. A parallel one, even alone in its group, passes
        // the headed text, so members a and b arrive as two "### " sections with a blank line
        // between.
        prior = runs.size() == 1 && !def.steps[i].parallel ? runs[0].result.Output : group_text;
        i = end;
    }
    // With no steps the loop is skipped and the input itself becomes the output.
    out.Output = prior;
    out.Duration = Clock::now() - start;
    return {};
}

Status Engine::RunWithContext(const Ctx& ctx, const std::string& name, const std::string& input,
                              const std::string& model, const std::string& context_text, RunResult& out) const {
    // Clears what a reused out still holds, since run_steps appends to Steps and Trace.
    out = RunResult{};
    std::string chain = name.empty() ? default_ : name;
    std::string context = context_text;
    std::vector<PlanStep> plan;
    bool used_tools = false;

    // Only the default chain and the direct path are planned; another chain runs with the caller's
    // context as it is.
    if (PlannerEnabled() && (chain == default_ || chain == "direct")) {
        plan = planner_->Plan(ctx, input, model);
        if (!plan.empty() && tools_) {
            auto results = executePlanTools(ctx, plan, nullptr);
            if (!results.empty()) {
                std::string tool_text = tool_results_text(results);
                context = context.empty() ? tool_text : context + "\n\n" + tool_text;
                used_tools = true;
            }
        }
    }

    // Looked up after planning, so tool results reach a chain and a direct answer alike.
    if (const ChainDef* def = loader_.find(chain)) {
        out.Chain = chain;
        out.Plan = plan;
        out.UsedTools = used_tools;
        return run_steps(ctx, *def, input, model, context, out);
    }

    // No such chain: one model call answers the input.
    auto start = Clock::now();
    int64_t started_ms = unix_ms();
    std::string prompt = context.empty() ? input : "Context:\n" + context + "\n\nQuestion: " + input;
    auto answer = ask(invoker_, ctx, model, prompt);
    // Returns before out is filled, so a failure leaves it empty even when tools ran.
    if (!answer) return answer.error();
    out.Chain = "direct";
    out.Output = std::move(*answer);
    out.Duration = Clock::now() - start;
    out.Plan = std::move(plan);
    out.UsedTools = used_tools;
    out.Trace.push_back({1, "direct", "", "", whole_ms(out.Duration), started_ms});
    return {};
}

}  // namespace kw::chain
