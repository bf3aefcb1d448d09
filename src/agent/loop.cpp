// The run itself: turns, tool calls, events mirrored as activity records, the wrap-up at
// the turn limit and delegated subtasks.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/internal.h"
#include "base/gotext.h"
#include "base/strings.h"
#include "compact/code.h"
#include "tools/labels.h"
#include "tools/params.h"

namespace kw::agent {

namespace {

constexpr size_t kOutputCut = 2000;
constexpr size_t kThoughtCut = 1000;
constexpr size_t kDoneDetailCut = 500;
constexpr int kSubtaskTurns = 10;

activity::Activity activity_of(const TurnEvent& e) {
    activity::Activity a;
    if (e.type == "plan") {
        a.kind = "planning";
        a.label = "Agent turn " + std::to_string(e.turn);
    } else if (e.type == "thought") {
        a.kind = "planning";
        a.label = "Agent reasoning";
        a.detail = e.message;
    } else if (e.type == "tool_start") {
        a.kind = "tool_call";
        a.label = tools::toolActivityLabel(e.tool);
        a.detail = e.tool;
    } else if (e.type == "tool_result") {
        a.kind = "tool_result";
        a.label = tools::toolActivityLabel(e.tool);
        a.detail = e.output;
    } else if (e.type == "error") {
        a.kind = "error";
        a.label = e.tool.empty() ? "Agent error" : "Tool failed: " + e.tool;
        a.detail = e.output.empty() ? e.message : e.output;
    } else if (e.type == "edit_proposed") {
        a.kind = "edit_proposed";
        a.label = "Proposed edit: " + (e.edit ? e.edit->path : "");
        a.detail = e.edit ? e.edit->summary : "";
    } else {
        a.kind = "done";
        a.label = e.limit_reached ? "Agent paused (turn limit)" : "Agent done";
        a.detail = cut(e.message, kDoneDetailCut);
    }
    return a;
}

// The state of one run, alive for one call of Run.
class Run {
public:
    Run(const Loop& loop, const Ctx& ctx, const std::string& task, const std::string& open_context,
        const std::string& model, const std::string& provider, activity::Emitter* emitter, const EventFn& on_event)
        : loop_(loop), ctx_(ctx), task_(task), open_(open_context), model_(model), provider_(provider),
          emitter_(emitter), on_event_(on_event), guard_(loop.Tools, loop) {}

    RunOutcome go() {
        int failures = 0;
        for (int turn = 1; !ctx_.done(); ++turn) {
            if (turn > loop_.MaxTurns) {
                std::string msg = wrapUp();
                report({.type = "done", .message = msg, .done = true, .limit_reached = true});
                return {msg, edits_, {}};
            }
            std::string recall;
            if (loop_.Recall) {
                auto texts = loop_.Recall(ctx_, task_);
                if (!texts.empty())
                    recall = fmt::format("\nRelevant workspace context:\n{}", fmt::join(texts, "\n---\n"));
            }
            std::string prompt = buildAgentPrompt(loop_, {turn, open_, recall, scratch(), task_});
            report({.type = "plan", .turn = turn, .message = "Planning turn " + std::to_string(turn)});

            auto answer = loop_.invoker->Invoke(ctx_, model_, prompt, provider_);
            if (!answer) {
                report({.type = "error", .message = answer.error().message()});
                return {"", edits_, answer.error()};
            }
            auto plan = parsePlan(*answer);
            if (!plan) {
                if (++failures >= kMaxParseFailures) {
                    std::string msg = "failed to parse plan after " + std::to_string(kMaxParseFailures) +
                                      " attempts: " + plan.error().message();
                    report({.type = "error", .message = msg});
                    return {"", edits_, Error(msg)};
                }
                scratch_.push_back("[SYSTEM FEEDBACK] Your previous output was not valid JSON (" +
                                   plan.error().message() +
                                   "). Respond with ONLY the JSON object matching the schema — no markdown fences, no "
                                   "prose before or after.\nYour previous output was:\n" +
                                   cut(*answer, kThoughtCut));
                report({.type = "plan", .turn = turn,
                        .message = "Model output wasn't valid JSON — retrying (attempt " + std::to_string(failures) +
                                   "/" + std::to_string(kMaxParseFailures) + ")"});
                continue;
            }
            if (!trim_space(plan->thought).empty())
                report({.type = "thought", .turn = turn, .message = cut(plan->thought, kThoughtCut)});
            if (plan->done || plan->tools.empty()) {
                std::string msg =
                    plan->summary.empty() ? "Task completed (the model didn't provide a summary)." : plan->summary;
                report({.type = "done", .message = msg, .done = true});
                return {msg, edits_, {}};
            }
            for (const auto& call : plan->tools) {
                // A client that left must not see (or cause) another write.
                if (ctx_.done()) break;
                runTool(turn, call);
            }
            failures = 0;
        }
        report({.type = "done", .message = "Agent stopped.", .done = true});
        return {"Agent stopped.", edits_, {}};
    }

private:
    std::string scratch() const {
        return compact::CompactAgentScratch(scratch_, loop_.ContextTokens - loop_.ReserveTokens);
    }

    void report(TurnEvent e) {
        activity::Activity a = activity_of(e);
        activity::Emit(emitter_, std::move(a));
        if (on_event_) on_event_(e);
    }

    void runTool(int turn, const planCall& call) {
        report({.type = "tool_start", .turn = turn, .tool = call.name});
        Result<tools::ToolResult> res = call.name == "delegate_subtask"
                                            ? Result<tools::ToolResult>(loop_.runDelegatedSubtask(ctx_, call.params, model_, provider_))
                                            : guard_.Execute(ctx_, call.name, call.params);
        std::string observation;
        bool flagged = false;
        if (!res) {
            observation = "error: " + res.error().message();
            flagged = true;
        } else if (!res->error.empty()) {
            observation = res->error;
            flagged = !res->success;
        } else {
            observation = res->output;
        }
        scratch_.push_back("[" + call.name + "] " + observation);
        report({.type = flagged ? "error" : "tool_result", .turn = turn, .tool = call.name,
                .output = cut(observation, kOutputCut)});
        if (res && res->success && res->proposed) {
            ProposedEdit edit{"", res->proposed->path, res->proposed->kind, res->output, res->proposed->before,
                              res->proposed->after};
            edits_.push_back(edit);
            report({.type = "edit_proposed", .turn = turn, .edit = std::move(edit)});
        }
    }

    std::string wrapUp() {
        std::string compacted = scratch();
        if (!ctx_.done()) {
            auto answer = loop_.invoker->Invoke(ctx_, model_, wrapUpPrompt(loop_, open_, compacted, task_), provider_);
            if (answer && !trim_space(*answer).empty()) return trim_space(*answer);
        }
        std::string n = std::to_string(loop_.MaxTurns);
        if (!compacted.empty())
            return "Reached the " + n + "-turn safety limit before finishing. Here's what was done so far:\n\n" +
                   compacted + "\n\nSay \"continue\" to keep going from here.";
        return "Reached the " + n +
               "-turn safety limit before finishing, and no progress summary could be generated. Try continuing "
               "with a narrower task.";
    }

    const Loop& loop_;
    const Ctx& ctx_;
    const std::string& task_;
    const std::string& open_;
    const std::string& model_;
    const std::string& provider_;
    activity::Emitter* emitter_;
    const EventFn& on_event_;
    guardedRunner guard_;
    std::vector<std::string> scratch_;
    std::vector<ProposedEdit> edits_;
};

}  // namespace

json::Value to_json(const ProposedEdit& e) {
    json::Value v = json::Value::object();
    if (!e.id.empty()) v["id"] = e.id;
    v["path"] = e.path;
    v["kind"] = e.kind;
    if (!e.summary.empty()) v["summary"] = e.summary;
    if (!e.before.empty()) v["before"] = e.before;
    if (!e.after.empty()) v["after"] = e.after;
    return v;
}

json::Value to_json(const TurnEvent& e) {
    json::Value v = json::Value::object();
    v["type"] = e.type;
    if (e.turn != 0) v["turn"] = e.turn;
    if (!e.tool.empty()) v["tool"] = e.tool;
    if (!e.output.empty()) v["output"] = e.output;
    if (!e.message.empty()) v["message"] = e.message;
    if (!e.provider.empty()) v["provider"] = e.provider;
    if (e.edit) v["edit"] = to_json(*e.edit);
    if (e.done) v["done"] = true;
    if (e.limit_reached) v["limit_reached"] = true;
    return v;
}

RunOutcome Loop::Run(const Ctx& ctx, const std::string& task, const std::string& open_context,
                     const std::string& model, const std::string& provider, activity::Emitter* emitter,
                     const EventFn& on_event) const {
    class Run run(*this, ctx, task, open_context, model, provider, emitter, on_event);
    return run.go();
}

tools::ToolResult Loop::runDelegatedSubtask(const Ctx& ctx, const tools::Params& params, const std::string& model,
                                            const std::string& provider) const {
    std::string query = trim_space(tools::string_param(params, "query"));
    if (query.empty()) return tools::failed("delegate_subtask requires a non-empty \"query\" param");
    readOnlyToolRunner read_only(Tools);
    Loop child;
    child.MaxTurns = kSubtaskTurns;
    child.ContextTokens = ContextTokens;
    child.ReserveTokens = ReserveTokens;
    child.Root = Root;
    child.Reader = Reader;
    child.invoker = invoker;
    child.Propose = true;
    child.Trusted = false;
    child.Tools = &read_only;
    auto out = child.Run(ctx, query, tools::string_param(params, "context"), model, provider, nullptr, nullptr);
    if (!out.status) return tools::failed("delegated subtask failed: " + out.status.error().message());
    return tools::succeeded(out.message);
}

}  // namespace kw::agent
