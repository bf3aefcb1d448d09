#pragma once
// Context compaction: keeps a conversation inside the model's token budget. Over budget,
// the system messages and the most recent turns stay verbatim, the older turns are
// replaced by a model-written summary, and the few older messages most similar to the
// user's latest request are added back.
//
// Thread safety: Compact may run for many requests at once. `mu_` guards the two caches
// only; model and embedding calls run outside it, so two requests may compute the same
// summary at the same time and the later store wins.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json_out.h"
#include "config/config.h"

namespace kw::memory {
class Embedder;
}

namespace kw::compact {

struct Message {
    std::string role;
    std::string content;
};

// What one compaction did.
struct Report {
    std::string strategy = "none";  // "none" or "hybrid"
    std::string model;
    int budget_tokens = 0;
    int original_tokens = 0;
    int compacted_tokens = 0;
    int original_messages = 0;
    int kept_messages = 0;
    int recent_kept = 0;
    int summarized_messages = 0;
    std::string summary;                // omitted when empty
    std::vector<std::string> recalled;  // omitted when empty
    std::string sent_prompt;

    json::Value to_json() const;
};

// Asks a model for a text: the summaries' way to the execution pool.
class Invoker {
public:
    virtual ~Invoker() = default;
    virtual Result<std::string> Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt) = 0;
};

// Bytes / 4 rounded up, plus 4 per message; roles are not counted.
int estimateTokens(const std::vector<Message>& messages);
// ContextTokens - ReserveTokens when positive, else ContextTokens.
int budgetTokens(const config::CompactionConfig& cfg);
// "role: content\n" per message.
std::string Flatten(const std::vector<Message>& messages);

class Compactor {
public:
    // Either collaborator may be missing: no invoker means no summaries, no embedder no
    // recall.
    Compactor(config::CompactionConfig cfg, Invoker* invoker, const memory::Embedder* embedder)
        : cfg_(std::move(cfg)), invoker_(invoker), embedder_(embedder) {}

    // Never fails: a summary or an embedding that cannot be had is left out. Model and
    // embedding calls end with `ctx`.
    std::vector<Message> Compact(const Ctx& ctx, const std::vector<Message>& messages, const std::string& model,
                                 Report& report);

    bool Enabled() const { return cfg_.enabled; }
    const config::CompactionConfig& config() const { return cfg_; }

private:
    std::string summarize(const Ctx& ctx, const std::vector<Message>& older, const std::string& model);
    std::vector<Message> ragRecall(const Ctx& ctx, const std::vector<Message>& older, const std::string& query);
    // The text's embedding through the cache; errors are not cached.
    using Vector = std::shared_ptr<const std::vector<float>>;
    Result<Vector> embed(const Ctx& ctx, const std::string& text);

    const config::CompactionConfig cfg_;
    Invoker* const invoker_;
    const memory::Embedder* const embedder_;

    std::mutex mu_;  // guards summaries_ and embeds_
    std::unordered_map<std::string, std::string> summaries_;      // hash of the flattened text -> summary
    std::unordered_map<std::string, Vector> embeds_;  // hash of the text -> vector
};

}  // namespace kw::compact
