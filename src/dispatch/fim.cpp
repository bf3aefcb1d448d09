#include "dispatch/fim.h"

#include "base/json_in.h"
#include "base/json_out.h"
#include "base/strings.h"
#include "dispatch/dispatcher.h"
#include "dispatch/pool.h"

namespace kw::dispatch {

std::string CleanCompletion(std::string_view text) {
    std::string t = trim_space(text);
    if (!t.starts_with("```")) return t;
    size_t first_end = t.find('\n');
    if (first_end == std::string::npos) return t;  // one line: only trimmed
    std::string_view body = std::string_view(t).substr(first_end + 1);
    size_t last_start = body.rfind('\n');
    std::string_view last = last_start == std::string_view::npos ? body : body.substr(last_start + 1);
    if (trim_space(last).starts_with("```"))
        body = last_start == std::string_view::npos ? std::string_view() : body.substr(0, last_start);
    return trim_space(body);
}

std::string truncateCompletion(std::string text, int max_tokens) {
    if (max_tokens <= 0) return text;
    size_t limit = static_cast<size_t>(max_tokens) * 4;
    if (text.size() <= limit) return text;
    size_t nl = std::string_view(text).substr(0, limit).rfind('\n');
    text.resize(nl != std::string::npos && nl > limit / 2 ? nl : limit);
    return text;
}

Result<InvokeResult> Dispatcher::InvokeFIM(const Ctx& ctx, const std::string& model, const std::string& prefix,
                                           const std::string& suffix) const {
    auto ranked = pickRanked(model);
    if (!ranked) return ranked.error();
    Error last;
    for (const auto& node : *ranked) {
        if (!node.Backend.empty() && node.Backend != "ollama") {
            last = Error("FIM only supported on ollama backend for node " + node.ID);
            continue;
        }
        auto res = invokeOllamaFIM(ctx, node, model.empty() ? (node.Models.empty() ? "" : node.Models.front()) : model,
                                   prefix, suffix);
        if (res) return res;
        last = res.error();
        if (ctx.done()) break;
    }
    return last.wrap("FIM failed");
}

Result<InvokeResult> Dispatcher::invokeOllamaFIM(const Ctx& ctx, const registry::Node& node, const std::string& model,
                                                 const std::string& prefix, const std::string& suffix) const {
    auto start = Clock::now();
    json::Value body = json::Value::object();
    body["model"] = model;
    body["prompt"] = prefix;  // the model's own FIM template wraps it; nothing is added or clamped
    if (!suffix.empty()) body["suffix"] = suffix;
    body["stream"] = false;
    auto res = client_.send(ctx, net::json_post("http://" + node.Address + "/api/generate", json::encode_compact(body)));
    if (!res) return res.error().wrap("node " + node.ID);
    if (res->status != 200)
        return Error("node " + node.ID + " FIM returned " + std::to_string(res->status) + ": " + res->body);
    auto doc = json::parse_json_body(res->body);
    if (!doc) return doc.error().wrap("decode FIM response");
    InvokeResult out;
    if (doc->is_object())
        if (auto it = doc->find("response"); it != doc->end() && it->is_string()) out.Content = it->get<std::string>();
    out.NodeID = node.ID;
    out.Model = model;
    out.DurationMs = elapsed_ms(start);
    return out;
}

Result<InvokeResult> Dispatcher::InvokePrefixCompletion(const Ctx& ctx, const std::string& model,
                                                        const std::string& system, const std::string& prefix) const {
    return InvokeRich(ctx, model, system + kCompletionInstruction + prefix);
}

Result<InvokeResult> Pool::ExecuteCodeCompletion(const Ctx& ctx, const std::string& model, const std::string& system,
                                                 const std::string& prefix, const std::string& suffix,
                                                 const std::string& provider, std::string* mode) const {
    std::string full = system + kCompletionInstruction + prefix;
    if (!suffix.empty()) full += kSuffixMarker + suffix;
    std::string guessed = suffix.empty() ? "prefix" : "fim";
    if (provider == "hybrid") {
        *mode = guessed;
        return ExecuteHybrid(ctx, model, full, nullptr);
    }
    if (shouldUseRemote(provider)) {
        *mode = guessed;
        return remote_.Invoke(ctx, provider, model, full);
    }
    if (!suffix.empty()) {
        auto fim = dis_.InvokeFIM(ctx, model, prefix, suffix);
        if (fim) {
            *mode = "fim";
            return fim;
        }
    }
    *mode = "prefix";
    return dis_.InvokePrefixCompletion(ctx, model, system, prefix);
}

}  // namespace kw::dispatch
