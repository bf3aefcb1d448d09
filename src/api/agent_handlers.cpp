// POST /v1/agent/run and POST /api/agent/apply-edits: the coding agent on the open
// workspace, streamed turn by turn or answered whole, and the writing of accepted edits.


#include "agent/loop.h"
#include "api/server.h"
#include "api/sse.h"
#include "base/json_in.h"
#include "base/strings.h"
#include "dispatch/pool.h"
#include "store/store.h"
#include "tools/labels.h"
#include "tools/registry.h"
#include "workspace/fs.h"

namespace kw::api {

namespace {

constexpr const char* kPlanPreamble =
    "MODE: Plan. Research the codebase first (read_file/grep_workspace/list_dir) before proposing any change. Explain "
    "your plan in the summary before/instead of editing — every edit you do make will be shown to the user as a "
    "proposal to accept or reject, never written automatically, regardless of the workspace's normal apply mode. "
    "Prefer laying out the steps and reasoning clearly over rushing to a large multi-file edit in one turn.";
constexpr const char* kDebugPreamble =
    "MODE: Debug. Follow reproduce -> isolate -> diagnose -> fix. First state how the bug manifests (or ask for the "
    "exact symptom/error if it isn't in the task or context). Isolate the likely cause with evidence — read the "
    "relevant files, grep for related code — before proposing a fix. State your diagnosis in the summary, then make "
    "the minimal correct fix rather than a broad rewrite.";

struct AgentRunRequest {
    std::string task;
    std::string open_context;
    std::string model;
    std::string provider;
    bool stream = false;
    std::string client_id;
    std::string apply_mode;
    std::string mode;
};

Result<AgentRunRequest> decodeRunRequest(const std::string& body) {
    auto doc = json::parse_json_body(body);
    if (!doc) return doc.error();
    AgentRunRequest req;
    json::ObjectDecoder d(*doc, "api.AgentRunRequest");
    d.field("task", &req.task)
        .field("open_context", &req.open_context)
        .field("model", &req.model)
        .field("provider", &req.provider)
        .field("stream", &req.stream)
        .field("client_id", &req.client_id)
        .field("apply_mode", &req.apply_mode)
        .field("mode", &req.mode);
    if (!d.status()) return d.status().error();
    return req;
}

json::Value edits_json(const std::vector<agent::ProposedEdit>& edits) {
    if (edits.empty()) return json::Value(nullptr);
    json::Value list = json::Value::array();
    for (const auto& e : edits) list.push_back(agent::to_json(e));
    return list;
}

json::Value strings_or_null(const std::vector<std::string>& items) {
    if (items.empty()) return json::Value(nullptr);
    json::Value list = json::Value::array();
    for (const auto& s : items) list.push_back(s);
    return list;
}

}  // namespace

void Handlers::AgentRun(net::Request& r, net::ResponseWriter& w) {
    auto decoded = decodeRunRequest(r.body);
    if (!decoded) return net::reply_error(w, decoded.error().message(), 400);
    const AgentRunRequest& req = *decoded;
    if (trim_space(req.task).empty()) return net::reply_error(w, "task required", 400);
    if (!workspace::Enabled(wsFS)) return net::reply_error(w, "workspace not configured", 503);

    std::string open_context = req.open_context;
    if (std::string rules = fullRulesText(); !rules.empty())
        open_context = "Custom instructions:\n\n" + rules + "\n\n" + open_context;

    const config::CodeConfig code = cfg ? cfg->code : codeCfg;
    agent::FSReader reader(wsFS);
    agent::PoolInvoker invoker(*pool);
    agent::RegistryRunner runner(*toolReg);
    agent::Loop loop;
    loop.MaxTurns = code.agent_safety_max_turns > 0 ? code.agent_safety_max_turns : 40;
    loop.ContextTokens = code.context_tokens > 0 ? code.context_tokens : 4096;
    loop.ReserveTokens = code.reserve_tokens > 0 ? code.reserve_tokens : 512;
    loop.Root = wsFS->Root();
    loop.Trusted = isTrusted(loop.Root);
    std::string apply_mode = req.apply_mode.empty() ? code.agent_apply_mode : req.apply_mode;
    loop.Propose = to_lower(apply_mode) == "propose" || !loop.Trusted || req.mode == "plan";
    loop.ModePreamble = req.mode == "plan" ? kPlanPreamble : req.mode == "debug" ? kDebugPreamble : "";
    loop.Reader = &reader;
    loop.invoker = &invoker;
    loop.Tools = &runner;
    if (loop.Trusted) {
        for (const auto& t : toolReg->Describe())
            if (tools::is_mcp_tool(t.name)) loop.ExtraTools.push_back({t.name, t.description});
    }
    if (mem)
        loop.Recall = [this](const Ctx& ctx, const std::string& q) { return workspace::RecallChunks(ctx, mem, q, 3); };

    std::string task_id = store::newTaskID();
    // The run ends with the client: a failed write to the stream cancels it too, so no tool
    // runs (and nothing is written) for a client that has gone.
    Ctx run_ctx = r.ctx.with_cancel();
    auto started = Clock::now();
    agent::RunOutcome out;
    std::unique_ptr<SSEWriter> sse;
    json::Value trace = json::Value::array();

    if (req.stream) {
        auto opened = SSEWriter::New(w);
        if (!opened) return net::reply_error(w, opened.error().message(), 500);
        sse = std::move(*opened);
        statusEmitter emitter(sse.get(), bus.get(), task_id, req.client_id);
        out = loop.Run(run_ctx, req.task, open_context, req.model, req.provider, &emitter,
                       [&](const agent::TurnEvent& e) {
                           if (!sse->WriteEvent(e.type, json::encode_compact(agent::to_json(e)))) run_ctx.cancel();
                       });
        if (!out.status) {
            json::Value err = json::Value::object();
            err["type"] = "error";
            err["message"] = out.status.error().message();
            (void)sse->WriteEvent("error", json::encode_compact(err));
        } else {
            json::Value done = json::Value::object();
            done["message"] = out.message;
            done["edits"] = edits_json(out.edits);
            (void)sse->WriteEvent("done", json::encode_compact(done));
        }
        (void)sse->Done();
    } else {
        statusEmitter emitter(nullptr, bus.get(), task_id, req.client_id);
        out = loop.Run(run_ctx, req.task, open_context, req.model, req.provider, &emitter,
                       [&](const agent::TurnEvent& e) { trace.push_back(agent::to_json(e)); });
    }

    store::Task task;
    task.id = task_id;
    task.client_id = req.client_id;
    task.prompt = req.task;
    task.model = req.model;
    task.worker = "agent";
    task.status = out.status ? "success" : "failed";
    task.response = out.message;
    if (!out.status) task.error = out.status.error().message();
    task.duration_ms = static_cast<int64_t>(elapsed_ms(started));
    if (!req.stream) task.trace_json = json::encode_compact(trace);
    record_task(task);

    if (req.stream) return;
    if (!out.status) return net::reply_error(w, out.status.error().message(), 502);
    json::Value body = json::Value::object();
    body["message"] = out.message;
    body["edits"] = edits_json(out.edits);
    body["trace"] = std::move(trace);
    writeJSON(w, 200, body);
}

void Handlers::ApplyEdits(net::Request& r, net::ResponseWriter& w) {
    if (!workspace::Enabled(wsFS)) return net::reply_error(w, "workspace not configured", 503);
    auto doc = json::parse_json_body(r.body);
    if (!doc) return net::reply_error(w, doc.error().message(), 400);
    nlohmann::json edits;
    json::ObjectDecoder d(*doc, "api.ApplyEditsRequest");
    d.field("edits", &edits);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    if (!edits.is_null() && !edits.is_array()) return net::reply_error(w, "edits must be a list", 400);

    // Every edit is decoded before any is written, so a malformed one changes nothing.
    std::vector<agent::ProposedEdit> decoded;
    for (const auto& item : edits.is_array() ? edits : nlohmann::json::array()) {
        agent::ProposedEdit& e = decoded.emplace_back();
        json::ObjectDecoder ed(item, "agent.ProposedEdit");
        ed.field("id", &e.id).field("path", &e.path).field("kind", &e.kind).field("summary", &e.summary);
        ed.field("before", &e.before).field("after", &e.after);
        if (!ed.status()) return net::reply_error(w, ed.status().error().message(), 400);
    }
    std::vector<std::string> applied, failed;
    for (const auto& e : decoded) {
        if (e.path.empty()) continue;
        // The proposal was made from `before`; a file that changed since holds someone's
        // newer text, which accepting the old proposal would silently throw away. The check
        // and the write are one step under the lock an editor save takes too.
        auto written = wsFS->WriteIfUnchanged(e.path, e.before, e.after);
        if (!written) {
            failed.push_back(e.path + ": " + written.error().message());
            continue;
        }
        if (!*written) {
            failed.push_back(e.path + ": file changed since the edit was proposed; review it again");
            continue;
        }
        sync_lsp_file(r.ctx, e.path);
        applied.push_back(e.path);
    }
    json::Value body = json::Value::object();
    body["applied"] = strings_or_null(applied);
    body["failed"] = strings_or_null(failed);
    writeJSON(w, 200, body);
}

}  // namespace kw::api
