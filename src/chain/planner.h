#pragma once
// The task planner: a query turned into ordered steps, tool calls or model calls. Cheap
// pattern rules first (arithmetic, links, current events); a planning model only when none
// applies; any failure falls back to one step that answers directly.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_out.h"
#include "chain/invoker.h"

namespace kw::chain {

struct PlanStep {
    int step_id = 0;
    std::string description;
    std::string worker_type;  // "tool" or "llm_inference"; anything else is carried, never run
    nlohmann::json payload = nlohmann::json::object();  // tool + params, or prompt

    json::Value to_json() const;
};

// The plan as the JSON array stored with a task.
std::string planJSON(const std::vector<PlanStep>& plan);

// Plans a model writes are untrusted input: anything that is not a list of well-typed
// steps is refused ("could not parse plan from LLM response"), and so is a list too long
// to be a plan.
Result<std::vector<PlanStep>> parsePlan(const std::string& text);

// A model's answer without the ``` or ```json fence around it, trimmed.
std::string strip_code_fence(const std::string& text);

// The pattern rules; empty when none applies.
std::vector<PlanStep> heuristicSteps(const std::string& query);

// The query for a search step: trimmed, at most 256 bytes (cut at 256 code points).
std::string searchQuery(const std::string& query);

// The fixed head of every planning prompt.
const std::string& planner_prompt();

// Holds no mutable state: plans for many requests at once.
class Planner {
public:
    Planner(bool enabled, std::string model, Invoker* invoker)
        : enabled_(enabled), model_(std::move(model)), invoker_(invoker) {}

    bool enabled() const { return enabled_; }

    // Never empty, never fails.
    std::vector<PlanStep> Plan(const Ctx& ctx, const std::string& query, const std::string& model) const;

private:
    bool enabled_;
    std::string model_;
    Invoker* invoker_;
};

// The single step that answers the query directly.
std::vector<PlanStep> fallback_plan(const std::string& query);

}  // namespace kw::chain
