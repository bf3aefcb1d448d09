#include "dispatch/dispatcher.h"

#include <algorithm>

#include "base/gotext.h"
#include "base/json_in.h"
#include "base/log.h"
#include "dispatch/chat_http.h"
#include "dispatch/context_window.h"
#include "dispatch/stall_watch.h"
#include "registry/probe.h"
#include "dispatch/node_backend.h"
#include "dispatch/ollama_chat.h"
#include "dispatch/openai_chat.h"

namespace kw::dispatch {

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

namespace {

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

// Ollama says "length" when the answer reached its token limit; anything else ended it.
std::string done_reason(const nlohmann::json& doc) {
    auto it = doc.find("done_reason");
    if (it == doc.end() || !it->is_string()) return "";
    return it->get_ref<const std::string&>() == "length" ? "length" : "stop";
}

}  // namespace

Dispatcher::Dispatcher(registry::Registry& reg, net::HttpClient client, config::ProviderConfig provider,
                       std::chrono::nanoseconds stall_after)
    : reg_(reg), client_(std::move(client)), provider_(std::move(provider)), stall_after_(stall_after) {}

Result<std::vector<registry::Node>> Dispatcher::pickRanked(const std::string& model) const {
    // Only the nodes that list the model are candidates; when none does, every live node is.
    auto ranked = reg_.HealthyFor(model, rank_cost);
    // Nothing here can serve the request: clients are told so, and not to retry at once.
    if (ranked.empty()) return Error("no healthy nodes registered").with_status(404);
    return ranked;
}

Result<std::string> Dispatcher::Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt) const {
    auto r = InvokeRich(ctx, model, prompt);
    if (!r) return r.error();
    return std::move(r->Content);
}

Result<InvokeResult> Dispatcher::failover(const Ctx& ctx, const std::string& model, bool streamed,
                                          const NodeCall& call) const {
    auto ranked = pickRanked(model);
    if (!ranked) return ranked.error();
    Error last;
    for (const auto& node : *ranked) {
        bool delivered = false;
        auto res = call(node, delivered);
        if (res) {
            if (!streamed) reg_.AddTokens(node.ID, res->PromptTokens, res->CompletionTokens);
            return res;
        }
        // Pieces already shown to the caller cannot be taken back, so a node that started
        // answering is not replaced by another; a stream whose caller left ends as it is.
        if (delivered || (streamed && ctx.done())) return res.error();
        last = res.error();
        if (ctx.done()) break;
        if (ranked->size() > 1) {
            if (streamed) log::printf("dispatch: node {} failed before first token ({}); failing over", node.ID, last.message());
            else log::printf("dispatch: node {} failed ({}); failing over", node.ID, last.message());
        }
    }
    return last.wrap("all " + std::to_string(ranked->size()) + " candidate node(s) failed");
}

Result<InvokeResult> Dispatcher::InvokeRich(const Ctx& ctx, const std::string& model, const std::string& prompt) const {
    return failover(ctx, model, false, [&](const registry::Node& node, bool&) { return invokeNode(ctx, node, model, prompt); });
}

Result<InvokeResult> Dispatcher::InvokeStream(const Ctx& ctx, const std::string& model, const std::string& prompt,
                                              const ChunkFn& on_chunk) const {
    auto res = failover(ctx, model, true, [&](const registry::Node& node, bool& delivered) {
        ChunkFn tracking = [&](const std::string& piece) {
            delivered = true;
            on_chunk(piece);
        };
        return invokeNodeStream(ctx, node, model, prompt, tracking);
    });
    return res;
}

Result<InvokeResult> Dispatcher::InvokeChat(const Ctx& ctx, const std::string& model, const ChatCall& call) const {
    return failover(ctx, model, false,
                    [&](const registry::Node& node, bool&) { return invokeNodeChat(ctx, node, model, call, nullptr); });
}

Result<InvokeResult> Dispatcher::InvokeChatStream(const Ctx& ctx, const std::string& model, const ChatCall& call,
                                                  const DeltaFn& on_delta) const {
    return failover(ctx, model, true, [&](const registry::Node& node, bool& delivered) {
        DeltaFn tracking = [&](const ChatDelta& d) {
            delivered = true;
            on_delta(d);
        };
        return invokeNodeChat(ctx, node, model, call, &tracking);
    });
}

Result<InvokeResult> Dispatcher::invokeNodeChat(const Ctx& ctx, const registry::Node& node, const std::string& asked,
                                                const ChatCall& call, const DeltaFn* on_delta) const {
    auto start = Clock::now();
    std::string model = model_for(node, asked);
    if (is_openai_backend(node.Backend)) {
        if (Status st = requireLoadedModel(node, model); !st) return st.error();
        return watched(ctx, node, [&](const Ctx& c) {
            if (on_delta)
                return invokeChatCallHTTPStream(c, client_, openai_base(node), "", model, call, *on_delta, start,
                                                node.ID, node.Backend);
            return invokeChatCallHTTP(c, client_, openai_base(node), "", model, call, start, node.ID, node.Backend);
        });
    }
    auto body = ollama_chat_body(call, model, on_delta != nullptr);
    if (!body) return body.error();
    return watched(ctx, node, [&](const Ctx& c) { return invokeOllamaChat(c, node, model, std::move(*body), on_delta, start); });
}

Result<InvokeResult> Dispatcher::invokeOllamaChat(const Ctx& ctx, const registry::Node& node, const std::string& model,
                                                  std::string body, const DeltaFn* on_delta,
                                                  Clock::time_point start) const {
    net::ClientRequest req = net::json_post("http://" + node.Address + "/api/chat", std::move(body));
    AnswerBuilder answer(on_delta);
    if (!on_delta) {
        auto res = client_.send(ctx, req);
        if (!res) return res.error().wrap("node " + node.ID);
        if (res->status != 200) return returned_error("node " + node.ID, res->status, res->body);
        if (Status st = read_ollama_chat(res->body, answer); !st) return st.error();
    } else {
        bool any_line = false;
        Status broken;
        auto res = client_.stream_lines(ctx, req, [&](std::string_view line) {
            any_line = true;
            auto more = read_ollama_chat_line(line, answer);
            if (!more) broken = more.error();
            return more && *more;
        });
        if (!res) return res.error().wrap(any_line ? "stream read" : "node " + node.ID);
        if (res->status != 200) return returned_error("node " + node.ID, res->status, res->body);
        if (!broken) return broken.error().wrap("node " + node.ID);
    }
    InvokeResult out = answer.take();
    out.NodeID = node.ID;
    out.Model = model;
    out.DurationMs = elapsed_ms(start);
    return out;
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
    if (res->status != 200) return returned_error("node " + node.ID, res->status, res->body);
    // Ollama's answer also carries the prompt's tokens as numbers (`context`), often many
    // thousands of them: only the fields used are built.
    auto doc = json::parse_json_fields(res->body, {"response", "prompt_eval_count", "eval_count", "done_reason"});
    if (!doc) return doc.error().wrap("decode response");
    InvokeResult out;
    if (doc->is_object()) {
        if (auto it = doc->find("response"); it != doc->end() && it->is_string()) out.Content = it->get<std::string>();
        out.PromptTokens = json::count_field(*doc, "prompt_eval_count");
        out.CompletionTokens = json::count_field(*doc, "eval_count");
        out.FinishReason = done_reason(*doc);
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
    InvokeResult out;
    bool any_line = false;
    auto res = client_.stream_lines(ctx, generate_request(node, model, prompt, true), [&](std::string_view line) {
        any_line = true;
        // The last line carries the prompt's tokens (`context`): only the fields used are built.
        auto read = json::parse_json_fields(line, {"response", "done", "done_reason", "prompt_eval_count", "eval_count"});
        if (!read || !read->is_object()) return true;  // unreadable lines are skipped
        const nlohmann::json& piece = *read;
        if (auto it = piece.find("response"); it != piece.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            answer += it->get_ref<const std::string&>();
            on_chunk(it->get_ref<const std::string&>());
        }
        auto done = piece.find("done");
        if (done != piece.end() && done->is_boolean() && done->get<bool>()) {
            out.PromptTokens = json::count_field(piece, "prompt_eval_count");
            out.CompletionTokens = json::count_field(piece, "eval_count");
            out.FinishReason = done_reason(piece);
            return false;
        }
        return true;
    });
    if (!res) return res.error().wrap(any_line ? "stream read" : "node " + node.ID);
    if (res->status != 200) return returned_error("node " + node.ID, res->status, res->body);
    out.Content = std::move(answer);
    out.NodeID = node.ID;
    out.Model = model;
    out.DurationMs = elapsed_ms(start);
    return out;
}

}  // namespace kw::dispatch
