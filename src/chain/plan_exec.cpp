// Running a plan's tool steps and turning their results into text for the answering model.

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "chain/engine.h"
#include "tools/labels.h"

namespace kw::chain {

namespace {

constexpr size_t kDisplayRunes = 160;

// Whole when short, else the first 160 code points and "…".
std::string for_display(const std::string& s) {
    // A code point takes at least one byte, so 160 bytes or fewer can never exceed the limit and
    // need no decoding.
    if (s.size() <= kDisplayRunes) return s;
    std::string_view head = prefix_runes(s, kDisplayRunes);
    // More than 160 bytes can still be few code points: 100 three-byte characters are 300 bytes
    // and come back whole, without the ellipsis.
    if (head.size() == s.size()) return s;
    return std::string(head) + "…";
}

int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

std::string tool_results_text(const std::vector<planToolResult>& results) {
    std::string text = "Tool results from plan execution:\n";
    for (const auto& r : results) text += fmt::format("- [{}] {}: {}\n", r.tool, r.description, r.output);
    return text;
}

// Steps run one after another in plan order. A step that cannot be run is passed over without an
// event, and does not stop those after it.
std::vector<planToolResult> Engine::executePlanTools(const Ctx& ctx, const std::vector<PlanStep>& plan,
                                                     activity::Emitter* emitter) const {
    std::vector<planToolResult> results;
    if (!tools_) return results;
    for (const auto& step : plan) {
        // Cancellation is checked between steps, and results gathered so far are still returned.
        if (ctx.done()) break;
        // Model steps, such as the one in fallback_plan, are skipped here, so a plan made only of
        // those yields no results.
        if (step.worker_type != "tool" || !step.payload.is_object()) continue;
        auto tool_it = step.payload.find("tool");
        if (tool_it == step.payload.end() || !tool_it->is_string()) continue;
        std::string tool = tool_it->get<std::string>();
        if (!tools_->Has(tool)) continue;
        nlohmann::json params;
        // Without a params object the description serves as the query: a step described as
        // "Weather in Oslo" calls its tool with {"query": "Weather in Oslo"}.
        if (auto p = step.payload.find("params"); p != step.payload.end() && p->is_object()) params = *p;
        else params = {{"query", step.description}};

        std::string label = tools::toolActivityLabel(tool);
        activity::Emit(emitter, {.kind = "tool_call", .label = label, .detail = step.description});
        auto start = Clock::now();
        // Only a starting value; the call's result or the caught exception replaces it.
        Result<ToolExecResult> res = Error("");
        try {
            res = tools_->Execute(ctx, tool, params);
        } catch (const std::exception& e) {
            res = Error(e.what());
        }
        int64_t took = ms_since(start);
        // A call that gives an error is logged and emitted but adds no result, so the answering
        // model does not hear of it.
        if (!res) {
            log::printf("plan step {} ({}) failed: {}", step.step_id, tool, res.error().message());
            activity::Emit(emitter, {.kind = "error", .label = label + " failed", .detail = res.error().message(),
                                     .duration_ms = took});
            continue;
        }
        std::string output = res->Output;
        // A tool's own failure is kept as a result, so the answering model can see that it was
        // tried and why it failed.
        if (!res->Success && !res->Error.empty()) output = "ERROR: " + res->Error;
        // Only the event's detail is shortened; the result pushed below keeps the full output.
        activity::Emit(emitter, {.kind = "tool_result", .label = label + " done", .detail = for_display(output),
                                 .duration_ms = took});
        results.push_back({tool, step.description, std::move(output)});
    }
    return results;
}

Augmented Engine::AugmentWithTools(const Ctx& ctx, const std::string& query, const std::string& model,
                                   activity::Emitter* emitter) const {
    Augmented out;
    if (!PlannerEnabled()) return out;
    activity::Emit(emitter, {.kind = "planning", .label = "Planning"});
    out.plan = planner_->Plan(ctx, query, model);
    // The plan is returned even when no tool ran, in which case the text stays empty.
    if (!out.plan.empty() && tools_) {
        auto results = executePlanTools(ctx, out.plan, emitter);
        if (!results.empty()) out.text = tool_results_text(results);
    }
    return out;
}

}  // namespace kw::chain
