#pragma once
// The chain engine: runs a named chain of prompt steps (parallel groups side by side),
// answers directly when no such chain exists, and, with a planner, grounds the answer in
// live tool results.
//
// Thread safety: the engine holds no mutable state; any number of runs may go at once.

#include <chrono>
#include <string>
#include <vector>

#include "activity/activity.h"
#include "base/json_out.h"
#include "chain/invoker.h"
#include "chain/loader.h"
#include "chain/planner.h"

namespace kw::chain {

struct StepResult {
    std::string Name;
    std::string Output;
    Clock::duration Duration{};
    std::string Error;

    json::Value to_json() const;
};

struct TraceEntry {
    int Step = 0;
    std::string Name;
    std::string Description;
    std::string NodeID;
    double DurationMs = 0;  // whole milliseconds
    int64_t Timestamp = 0;  // start, Unix milliseconds

    json::Value to_json() const;
};

// The outcome of one run.
struct RunResult {
    std::string Chain;  // the key that ran, or "direct"
    std::vector<StepResult> Steps;
    std::string Output;
    Clock::duration Duration{};
    std::vector<PlanStep> Plan;
    std::vector<TraceEntry> Trace;
    bool UsedTools = false;  // the planning pre-pass put tool results in the context

    json::Value to_json() const;
};

// The trace as the JSON array stored with a task.
std::string traceJSON(const std::vector<TraceEntry>& trace);

// One tool step of a plan that ran, and what it said.
struct planToolResult {
    std::string tool;
    std::string description;
    std::string output;
};

// Live tool results for a chat answer, and the plan they came from.
struct Augmented {
    std::string text;  // empty when no tool ran
    std::vector<PlanStep> plan;
};

// The value under `key` of the JSON object in `text` (a fenced json block is unwrapped):
// strings as they are, anything else as compact JSON. Nothing when the text is not such
// an object or lacks the key.
std::optional<std::string> extractJSON(const std::string& text, const std::string& key);

class Engine {
public:
    Engine(const Loader& loader, Invoker* invoker, std::string default_chain)
        : loader_(loader), invoker_(invoker), default_(std::move(default_chain)) {}

    void SetPlanner(const Planner* planner) { planner_ = planner; }
    void SetToolExecutor(ToolExecutor* tools) { tools_ = tools; }
    bool PlannerEnabled() const { return planner_ && planner_->enabled(); }

    // Runs the chain `name` (empty: the default chain) over `input`. A failing step gives
    // its error, `step "<name>": <cause>`, with the partial result in `out`; a failing
    // direct answer gives the model's error and leaves `out` empty.
    Status RunWithContext(const Ctx& ctx, const std::string& name, const std::string& input, const std::string& model,
                          const std::string& context_text, RunResult& out) const;

    // Plans `query` and runs the plan's tool steps, telling `emitter` (may be null) what
    // happens. Nothing when no planner is enabled.
    Augmented AugmentWithTools(const Ctx& ctx, const std::string& query, const std::string& model,
                               activity::Emitter* emitter) const;

    std::vector<planToolResult> executePlanTools(const Ctx& ctx, const std::vector<PlanStep>& plan,
                                                 activity::Emitter* emitter) const;

private:
    struct StepRun {
        StepResult result;
        TraceEntry trace;
        Status status;
    };
    StepRun runStep(const Ctx& ctx, const Step& step, int position, const std::string& input,
                    const std::string& prior, const std::string& context_text, const std::string& model) const;
    Status run_steps(const Ctx& ctx, const ChainDef& def, const std::string& input, const std::string& model,
                    const std::string& context_text, RunResult& out) const;

    const Loader& loader_;
    Invoker* invoker_;
    std::string default_;
    const Planner* planner_ = nullptr;
    ToolExecutor* tools_ = nullptr;
};

// "Tool results from plan execution:\n" and one "- [tool] description: output\n" per result.
std::string tool_results_text(const std::vector<planToolResult>& results);

}  // namespace kw::chain
