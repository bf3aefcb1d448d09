/*
 * Turns a query into a short list of plan steps, trying the cheapest source first. Planner::Plan
 * returns the pattern-rule steps if there are any, otherwise sends the planning prompt to a model
 * and passes the answer through parsePlan, and uses the single direct-answer step when that yields
 * nothing. parsePlan strips the fence, parses under size and depth limits and decodes each step's
 * fields before a plan is accepted. planJSON writes a plan back out as text.
 */
#include "chain/planner.h"

#include <re2/re2.h>

#include "base/json_in.h"
#include "base/json_untrusted.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kw::chain {

namespace {

// A plan is a handful of steps; a model that writes hundreds of them is not planning, and
// every tool step would run in turn.
constexpr size_t kMaxPlanSteps = 16;
constexpr int kMaxNesting = 32;
constexpr size_t kMaxSearchQuery = 256;
constexpr int kMaxLinks = 2;

// Matches one operator between two numbers and nothing else: "-3.5 * 2" fits, "1 + 2 + 3" does
// not. Like the patterns below, it is compiled once, on first use.
const RE2& arithmetic_re() {
    static const RE2 re(R"(^\s*-?\d+(\.\d+)?\s*[\+\-\*/]\s*-?\d+(\.\d+)?\s*$)");
    return re;
}
// Stops at whitespace, ), > and ], so a link inside Markdown or angle brackets ends where its
// wrapper closes.
const RE2& link_re() {
    static const RE2 re(R"((https?://[^\s)>\]]+))");
    return re;
}
// Ignores case and needs whole words. The year branch covers 2023 to 2099, so 2022 alone does not
// match.
const RE2& recency_re() {
    static const RE2 re(
        R"((?i)\b(latest|todays?|current(ly)?|recent(ly)?|news|weather|price|stock|score|standings|released?|release date|right now|this (year|week|month)|who\s+is|who\s+won|20(2[3-9]|[3-9]\d))\b)");
    return re;
}
const RE2& search_re() {
    static const RE2 re(R"((?i)\b(search the web|search for|google|look\s*up|find out)\b)");
    return re;
}

PlanStep tool_step(std::string description, const std::string& tool, nlohmann::json params) {
    PlanStep s;
    s.description = std::move(description);
    s.worker_type = "tool";
    s.payload = {{"tool", tool}, {"params", std::move(params)}};
    return s;
}

// The whole text as a JSON value, or nothing. A plan is a few levels deep; anything deeper
// is refused before a document is built.
std::optional<nlohmann::json> parse_strict(const std::string& text) {
    return json::parse_untrusted(text, {json::kModelOutputBounds.max_bytes, kMaxNesting});
}

// No value means "not a list of steps"; an empty list is a valid result, and null counts as one. A
// null item becomes a default step, while another non-object item, or a field the decoder rejects,
// refuses the whole list.
std::optional<std::vector<PlanStep>> decode_steps(const nlohmann::json& v) {
    if (!v.is_array() && !v.is_null()) return std::nullopt;
    std::vector<PlanStep> steps;
    if (v.is_null()) return steps;
    for (const auto& item : v) {
        if (item.is_null()) {
            steps.emplace_back();
            continue;
        }
        if (!item.is_object()) return std::nullopt;
        PlanStep s;
        nlohmann::json payload;
        json::ObjectDecoder d(item, "chain.PlanStep");
        d.field("step_id", &s.step_id)
            .field("description", &s.description)
            .field("worker_type", &s.worker_type)
            .object_field("payload", &payload);
        if (!d.status()) return std::nullopt;
        // Without this test a payload left unset would replace the step's default empty object
        // with null.
        if (payload.is_object()) s.payload = std::move(payload);
        steps.push_back(std::move(s));
    }
    return steps;
}

Error not_a_plan() { return Error("could not parse plan from LLM response"); }

}  // namespace

std::string strip_code_fence(const std::string& raw) {
    std::string text = trim_space(raw);
    if (!text.starts_with("```")) return text;
    if (text.starts_with("```json")) text.erase(0, 7);
    if (text.starts_with("```")) text.erase(0, 3);
    // Cuts at the last fence, dropping any remark after it; with no closing fence the text stays
    // whole.
    if (size_t end = text.rfind("```"); end != std::string::npos) text.resize(end);
    return trim_space(text);
}

json::Value PlanStep::to_json() const {
    json::Value v = json::Value::object();
    v["step_id"] = step_id;
    v["description"] = description;
    v["worker_type"] = worker_type;
    // Go writes a map with its keys sorted, at every level.
    v["payload"] = json::Value::parse(nlohmann::json(payload).dump());
    return v;
}

std::string planJSON(const std::vector<PlanStep>& plan) {
    json::Value arr = json::Value::array();
    for (const auto& s : plan) arr.push_back(s.to_json());
    return json::encode_compact(arr);
}

// Tries three shapes in turn: the whole text as a list, an object with a non-empty "steps" list,
// and last the span from the first [ to the last ], which finds a list wrapped in prose. A decoded
// list over kMaxPlanSteps is refused at once, without trying the later shapes.
Result<std::vector<PlanStep>> parsePlan(const std::string& raw) {
    std::string text = strip_code_fence(raw);
    auto accept = [](std::vector<PlanStep> steps) -> Result<std::vector<PlanStep>> {
        if (steps.size() > kMaxPlanSteps) return not_a_plan();
        return steps;
    };
    if (auto v = parse_strict(text)) {
        if (auto steps = decode_steps(*v)) return accept(std::move(*steps));
        if (v->is_object() && v->contains("steps")) {
            auto steps = decode_steps((*v)["steps"]);
            if (steps && !steps->empty()) return accept(std::move(*steps));
        }
    }
    size_t open = text.find('['), close = text.rfind(']');
    if (open != std::string::npos && close != std::string::npos && open < close) {
        if (auto v = parse_strict(text.substr(open, close - open + 1)))
            if (auto steps = decode_steps(*v)) return accept(std::move(*steps));
    }
    return not_a_plan();
}

std::string searchQuery(const std::string& query) {
    std::string q = trim_space(query);
    if (q.size() <= kMaxSearchQuery) return q;
    return std::string(prefix_runes(q, kMaxSearchQuery));
}

std::vector<PlanStep> heuristicSteps(const std::string& query) {
    std::vector<PlanStep> steps;
    if (RE2::FullMatch(query, arithmetic_re())) {
        steps.push_back(tool_step("Evaluate arithmetic", "calculator", {{"expression", trim_space(query)}}));
    } else {
        re2::StringPiece in(query);
        std::string link;
        // FindAndConsume moves the view past each match, so the next turn finds the next link.
        // Trailing punctuation is cut because it usually belongs to the sentence around the link.
        for (int n = 0; n < kMaxLinks && RE2::FindAndConsume(&in, link_re(), &link); ++n) {
            size_t keep = link.find_last_not_of(".,;:!?'\"");
            link.resize(keep == std::string::npos ? 0 : keep + 1);
            steps.push_back(tool_step("Read " + link, "fetch_url", {{"url", link}}));
        }
        if (RE2::PartialMatch(query, recency_re()) || RE2::PartialMatch(query, search_re()))
            steps.push_back(tool_step("Search the web", "web_search", {{"query", searchQuery(query)}}));
    }
    // Numbered once the list is complete, so ids run from 1 without gaps whichever rules applied.
    for (size_t i = 0; i < steps.size(); ++i) steps[i].step_id = static_cast<int>(i + 1);
    return steps;
}

std::vector<PlanStep> fallback_plan(const std::string& query) {
    PlanStep s;
    s.step_id = 1;
    s.description = "Direct answer";
    s.worker_type = "llm_inference";
    s.payload = {{"prompt", query}};
    return {s};
}

std::vector<PlanStep> Planner::Plan(const Ctx& ctx, const std::string& query, const std::string& model) const {
    if (!enabled_) return fallback_plan(query);
    if (auto steps = heuristicSteps(query); !steps.empty()) return steps;
    if (!invoker_) return fallback_plan(query);
    // The planner's own model wins, then the caller's, then a fixed name.
    std::string use = !model_.empty() ? model_ : !model.empty() ? model : "llama3";
    auto answer = invoker_->Invoke(ctx, use, planner_prompt() + "\n\nUser query: " + query);
    if (!answer) {
        log::printf("planner: {}", answer.error().message());
        return fallback_plan(query);
    }
    auto plan = parsePlan(*answer);
    // An empty plan is valid to parsePlan but leaves nothing to run, so it falls back just as a
    // refused one does.
    if (!plan || plan->empty()) return fallback_plan(query);
    return std::move(*plan);
}

}  // namespace kw::chain
