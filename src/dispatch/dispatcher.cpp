#include "dispatch/dispatcher.h"

#include <algorithm>

#include "base/gotext.h"
#include "base/json_in.h"
#include "base/log.h"
#include "dispatch/chat_http.h"
#include "dispatch/context_window.h"
#include "dispatch/stall_watch.h"
#include "registry/probe.h"

namespace kw::dispatch {

namespace {

bool is_openai_backend(const std::string& backend) { return backend == "lmstudio" || backend == "airllm"; }

std::string model_for(const registry::Node& node, const std::string& asked) {
    if (!asked.empty()) return asked;
    return node.Models.empty() ? "" : node.Models.front();
}

// An OpenAI-style server answers only for a loaded model; say so instead of sending a
// request that can only fail.
Status requireLoadedModel(const registry::Node& node, const std::string& model) {
    if (!model.empty()) return {};
    std::string product = node.Backend == "airllm" ? "AirLLM" : "LM Studio";
    return Error(product + " node " + node.ID + " is reachable but has no model loaded — load a model in " + product +
                 ", then retry");
}

std::string openai_base(const registry::Node& node) {
    return node.APIBase.empty() ? "http://" + node.Address + "/v1" : node.APIBase;
}

net::ClientRequest generate_request(const registry::Node& node, const std::string& model, const std::string& prompt,
                                    bool stream) {
    json::Value body = json::Value::object();
    body["model"] = model;
    body["prompt"] = clampPromptToModel(prompt, model);
    body["stream"] = stream;
    return net::json_post("http://" + node.Address + "/api/generate", json::encode_compact(body));
}

// Lower is preferred: the reported load plus the probe's round trip, 100 ms of it counting as
// a full load. Nodes on the same network (a few ms apart) are ordered by load; one behind a
// slow link (Wi-Fi, a VPN) is tried after them, as its answers arrive later and stutter.
constexpr double kRoundTripMsPerLoad = 100;
double rank_cost(const registry::Node& n) { return n.Load + n.RTTMs / kRoundTripMsPerLoad; }

}  // namespace

Dispatcher::Dispatcher(registry::Registry& reg, net::HttpClient client, config::ProviderConfig provider,
                       std::chrono::nanoseconds stall_after)
    : reg_(reg), client_(std::move(client)), provider_(std::move(provider)), stall_after_(stall_after) {}

Result<std::vector<registry::Node>> Dispatcher::pickRanked(const std::string& model) const {
    // Only the nodes that list the model are candidates; when none does, every live node is.
    auto ranked = reg_.HealthyFor(model, rank_cost);
    if (ranked.empty()) return Error("no healthy nodes registered");
    return ranked;
}

Result<std::string> Dispatcher::Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt) const {
    auto r = InvokeRich(ctx, model, prompt);
    if (!r) return r.error();
    return std::move(r->Content);
}

Result<InvokeResult> Dispatcher::InvokeRich(const Ctx& ctx, const std::string& model, const std::string& prompt) const {
    auto ranked = pickRanked(model);
    if (!ranked) return ranked.error();
    Error last;
    for (const auto& node : *ranked) {
        auto res = invokeNode(ctx, node, model, prompt);
        if (res) {
            reg_.AddTokens(node.ID, res->PromptTokens, res->CompletionTokens);
            return res;
        }
        last = res.error();
        if (ctx.done()) break;
        if (ranked->size() > 1) log::printf("dispatch: node {} failed ({}); failing over", node.ID, last.message());
    }
    return last.wrap("all " + std::to_string(ranked->size()) + " candidate node(s) failed");
}

Result<InvokeResult> Dispatcher::InvokeStream(const Ctx& ctx, const std::string& model, const std::string& prompt,
                                              const ChunkFn& on_chunk) const {
    auto ranked = pickRanked(model);
    if (!ranked) return ranked.error();
    Error last;
    for (const auto& node : *ranked) {
        bool delivered = false;
        ChunkFn tracking = [&](const std::string& piece) {
            delivered = true;
            on_chunk(piece);
        };
        auto res = invokeNodeStream(ctx, node, model, prompt, tracking);
        if (res) return res;
        // Pieces already shown to the caller cannot be taken back, so a node that started
        // answering is not replaced by another.
        if (delivered || ctx.done()) return res.error();
        last = res.error();
        if (ranked->size() > 1)
            log::printf("dispatch: node {} failed before first token ({}); failing over", node.ID, last.message());
    }
    return last.wrap("all " + std::to_string(ranked->size()) + " candidate node(s) failed");
}

Result<InvokeResult> Dispatcher::InvokeNodeByID(const Ctx& ctx, const std::string& id, const std::string& model,
                                                const std::string& prompt) const {
    auto node = reg_.Get(id);
    if (!node) return Error("node " + quote(id) + " not found");
    return invokeNode(ctx, *node, model, prompt);
}

template <typename Call>
Result<InvokeResult> Dispatcher::watched(const Ctx& ctx, const registry::Node& node, Call&& call) const {
    StallWatch watch(ctx, client_, registry::node_probe_url(node.APIBase, node.Address, node.Backend), stall_after_);
    auto res = call(watch.ctx());
    if (res || !watch.stalled()) return res;
    reg_.MarkDown(node.ID);
    return Error("node " + node.ID + " stopped answering: no answer to its liveness probe for " +
                 format_duration(stall_after_));
}

Result<InvokeResult> Dispatcher::invokeNode(const Ctx& ctx, const registry::Node& node, const std::string& asked,
                                            const std::string& prompt) const {
    auto start = Clock::now();
    std::string model = model_for(node, asked);
    if (is_openai_backend(node.Backend)) {
        if (Status st = requireLoadedModel(node, model); !st) return st.error();
        return watched(ctx, node, [&](const Ctx& call) {
            return invokeChatHTTP(call, client_, openai_base(node), "", model, prompt, start, node.ID, node.Backend);
        });
    }
    return watched(ctx, node, [&](const Ctx& call) { return invokeOllama(call, node, model, prompt, start); });
}

Result<InvokeResult> Dispatcher::invokeNodeStream(const Ctx& ctx, const registry::Node& node, const std::string& asked,
                                                  const std::string& prompt, const ChunkFn& on_chunk) const {
    auto start = Clock::now();
    std::string model = model_for(node, asked);
    if (is_openai_backend(node.Backend)) {
        if (Status st = requireLoadedModel(node, model); !st) return st.error();
        return watched(ctx, node, [&](const Ctx& call) {
            return invokeChatHTTPStream(call, client_, openai_base(node), "", model, prompt, on_chunk, start, node.ID,
                                        node.Backend);
        });
    }
    return watched(ctx, node,
                   [&](const Ctx& call) { return invokeOllamaStream(call, node, model, prompt, on_chunk, start); });
}

Result<InvokeResult> Dispatcher::invokeOllama(const Ctx& ctx, const registry::Node& node, const std::string& model,
                                              const std::string& prompt, Clock::time_point start) const {
    auto res = client_.send(ctx, generate_request(node, model, prompt, false));
    if (!res) return res.error().wrap("node " + node.ID);
    if (res->status != 200)
        return Error("node " + node.ID + " returned " + std::to_string(res->status) + ": " + res->body);
    // Ollama's answer also carries the prompt's tokens as numbers (`context`), often many
    // thousands of them: only the fields used are built.
    auto doc = json::parse_json_fields(res->body, {"response", "prompt_eval_count", "eval_count"});
    if (!doc) return doc.error().wrap("decode response");
    InvokeResult out;
    if (doc->is_object()) {
        if (auto it = doc->find("response"); it != doc->end() && it->is_string()) out.Content = it->get<std::string>();
        out.PromptTokens = json::count_field(*doc, "prompt_eval_count");
        out.CompletionTokens = json::count_field(*doc, "eval_count");
    }
    out.NodeID = node.ID;
    out.Model = model;
    out.DurationMs = elapsed_ms(start);
    return out;
}

Result<InvokeResult> Dispatcher::invokeOllamaStream(const Ctx& ctx, const registry::Node& node, const std::string& model,
                                                    const std::string& prompt, const ChunkFn& on_chunk,
                                                    Clock::time_point start) const {
    std::string answer;
    bool any_line = false;
    auto res = client_.stream_lines(ctx, generate_request(node, model, prompt, true), [&](std::string_view line) {
        any_line = true;
        // The last line carries the prompt's tokens (`context`): only the fields used are built.
        auto read = json::parse_json_fields(line, {"response", "done"});
        if (!read || !read->is_object()) return true;  // unreadable lines are skipped
        const nlohmann::json& piece = *read;
        if (auto it = piece.find("response"); it != piece.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            answer += it->get_ref<const std::string&>();
            on_chunk(it->get_ref<const std::string&>());
        }
        auto done = piece.find("done");
        return !(done != piece.end() && done->is_boolean() && done->get<bool>());
    });
    if (!res) return res.error().wrap(any_line ? "stream read" : "node " + node.ID);
    if (res->status != 200)
        return Error("node " + node.ID + " returned " + std::to_string(res->status) + ": " + res->body);
    InvokeResult out;
    out.Content = std::move(answer);
    out.NodeID = node.ID;
    out.Model = model;
    out.DurationMs = elapsed_ms(start);
    return out;
}

}  // namespace kw::dispatch
