/*
 * Shrinks a conversation that exceeds its token budget by replacing older messages with a summary
 * and a few of the most relevant originals. Compact puts system messages first and keeps the
 * recent turns word for word; between them go the text from summarize and the messages ragRecall
 * picks by comparing embeddings with the latest user request. Either helper may come back empty,
 * and its part is then left out. Summaries and embeddings are cached under the hash of their text,
 * in maps guarded by one mutex that is not held during model and embedder calls.
 */
#include "compact/compact.h"

#include <algorithm>

#include "base/ids.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cache/cache.h"
#include "memory/embedder.h"

namespace kw::compact {

namespace {

constexpr int kDefaultRecentTurns = 6;
constexpr size_t kMaxSummaries = 256;
constexpr size_t kMaxEmbeds = 4096;
constexpr double kMinRecallScore = 0.15;
constexpr size_t kRecalledPreviewBytes = 200;
// Summaries are cut to the budget's token count in bytes (a quarter of the budget, at four
// bytes a token), but never below this.
constexpr size_t kMinSummaryCap = 256;

constexpr const char* kSummaryInstruction =
    "Summarize the following conversation excerpt in a few sentences. Preserve concrete facts, names, numbers, and "
    "decisions. Output only the summary.\n\n";
constexpr const char* kSummaryHeading = "Summary of earlier conversation:\n";
constexpr const char* kRecallHeading = "Relevant earlier messages (retrieved by similarity):\n";

// Four bytes a token, rounded up, plus 4 per message: 10 bytes of content give 3 + 4 = 7, and an
// empty message still costs 4.
int estimate_one(const Message& m) { return static_cast<int>((m.content.size() + 3) / 4) + 4; }

}  // namespace

json::Value Report::to_json() const {
    json::Value v = json::Value::object();
    v["strategy"] = strategy;
    v["model"] = model;
    v["budget_tokens"] = budget_tokens;
    v["original_tokens"] = original_tokens;
    v["compacted_tokens"] = compacted_tokens;
    v["original_messages"] = original_messages;
    v["kept_messages"] = kept_messages;
    v["recent_kept"] = recent_kept;
    v["summarized_messages"] = summarized_messages;
    if (!summary.empty()) v["summary"] = summary;
    if (!recalled.empty()) v["recalled"] = recalled;
    v["sent_prompt"] = sent_prompt;
    return v;
}

int estimateTokens(const std::vector<Message>& messages) {
    int total = 0;
    for (const Message& m : messages) total += estimate_one(m);
    return total;
}

int budgetTokens(const config::CompactionConfig& cfg) {
    int budget = cfg.context_tokens - cfg.reserve_tokens;
    // A reserve that takes up the whole context is ignored: 4096 - 1024 gives 3072, but 1000 -
    // 1000 gives 1000, not 0.
    return budget > 0 ? budget : cfg.context_tokens;
}

std::string Flatten(const std::vector<Message>& messages) {
    size_t size = 0;
    // The 3 covers the colon, space and newline added below, so the reserved size fits exactly.
    for (const Message& m : messages) size += m.role.size() + m.content.size() + 3;
    std::string out;
    out.reserve(size);
    for (const Message& m : messages) {
        out += m.role;
        out += ": ";
        out += m.content;
        out += '\n';
    }
    return out;
}

std::vector<Message> Compactor::Compact(const Ctx& ctx, const std::vector<Message>& messages, const std::string& model,
                                        Report& report) {
    report = Report{};
    report.model = model;
    report.budget_tokens = budgetTokens(cfg_);
    report.original_messages = static_cast<int>(messages.size());
    report.original_tokens = estimateTokens(messages);

    // A count equal to the budget still fits. The messages then go back unchanged and strategy
    // keeps its default.
    if (!cfg_.enabled || messages.empty() || report.original_tokens <= report.budget_tokens) {
        report.kept_messages = report.recent_kept = report.original_messages;
        report.compacted_tokens = report.original_tokens;
        report.sent_prompt = Flatten(messages);
        return messages;
    }

    report.strategy = "hybrid";
    std::vector<Message> result;
    std::vector<Message> conversation;
    // System messages move to the front in their original order and stay out of both the summary
    // and the recent turns.
    for (const Message& m : messages) (m.role == "system" ? result : conversation).push_back(m);

    const size_t recent = static_cast<size_t>(cfg_.recent_turns > 0 ? cfg_.recent_turns : kDefaultRecentTurns);
    // Messages before split are the older ones. With 10 messages and 6 recent turns split is 4; if
    // the last user message sits at index 2, the loop below lowers it to 2 and 8 are kept.
    size_t split = conversation.size() > recent ? conversation.size() - recent : 0;
    // The user's latest request is what the answer is for: it stays verbatim even when more
    // than the recent turns followed it.
    std::string query;
    for (size_t i = conversation.size(); i-- > 0;) {
        if (conversation[i].role == "user") {
            query = conversation[i].content;
            split = std::min(split, i);
            break;
        }
    }
    const std::vector<Message> older(conversation.begin(), conversation.begin() + static_cast<ptrdiff_t>(split));

    if (!older.empty()) {
        // Counts the messages taken out, whether or not a summary comes back.
        report.summarized_messages = static_cast<int>(older.size());
        if (std::string summary = summarize(ctx, older, model); !summary.empty()) {
            result.push_back({"system", kSummaryHeading + summary});
            report.summary = std::move(summary);
        }
        if (auto recalled = ragRecall(ctx, older, query); !recalled.empty()) {
            std::string text = kRecallHeading;
            for (const Message& m : recalled) {
                text += "- " + m.role + ": " + m.content + "\n";
                std::string_view shown = prefix_bytes(m.content, kRecalledPreviewBytes);
                report.recalled.push_back(m.role + ": " + std::string(shown) +
                                          (shown.size() < m.content.size() ? "…" : ""));
            }
            result.push_back({"system", std::move(text)});
        }
    }

    result.insert(result.end(), conversation.begin() + static_cast<ptrdiff_t>(split), conversation.end());
    report.recent_kept = static_cast<int>(conversation.size() - split);
    report.kept_messages = static_cast<int>(result.size());
    report.compacted_tokens = estimateTokens(result);
    report.sent_prompt = Flatten(result);
    return result;
}

std::string Compactor::summarize(const Ctx& ctx, const std::vector<Message>& older, const std::string& model) {
    if (!invoker_) return "";
    const std::string text = Flatten(older);
    const std::string key = sha256_hex(text);
    {
        // Held only for the lookup, so a slow model call does not block other users of the caches.
        // Two threads may then ask for the same summary, and the later store wins.
        std::lock_guard lock(mu_);
        if (auto it = summaries_.find(key); it != summaries_.end()) return it->second;
    }
    const std::string& summary_model = cfg_.summary_model.empty() ? model : cfg_.summary_model;
    auto answer = invoker_->Invoke(ctx, summary_model, kSummaryInstruction + text);
    // Failures and blank answers are not cached, so the next call asks again.
    if (!answer) return "";
    std::string summary = trim_space(*answer);
    if (summary.empty()) return "";
    // The summary is the model's text and goes into every later prompt: one that outgrows a
    // quarter of the budget would undo the compaction it stands for.
    const size_t cap = std::max<size_t>(static_cast<size_t>(std::max(budgetTokens(cfg_), 0)), kMinSummaryCap);
    if (summary.size() > cap) summary = std::string(prefix_bytes(summary, cap)) + "…";
    std::lock_guard lock(mu_);
    // Drops the whole map rather than single entries. The test comes before the insert, so the map
    // can reach 257 entries.
    if (summaries_.size() > kMaxSummaries) summaries_.clear();
    summaries_[key] = summary;
    return summary;
}

std::vector<Message> Compactor::ragRecall(const Ctx& ctx, const std::vector<Message>& older, const std::string& query) {
    if (!embedder_ || cfg_.rag_messages <= 0 || query.empty() || older.empty()) return {};
    auto q = embed(ctx, query);
    if (!q) return {};

    struct Scored {
        const Message* msg;
        double score;
    };
    std::vector<Scored> scored;
    scored.reserve(older.size());
    std::string text;
    for (const Message& m : older) {
        text.assign(m.role).append(": ").append(m.content);
        auto v = embed(ctx, text);
        // A message that cannot be embedded is passed over, and the others are still compared.
        if (!v) continue;
        // Points into older, which outlives this list, so a message is copied only once it is
        // chosen.
        scored.push_back({&m, cache::cosine_similarity(**q, **v)});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

    std::vector<Message> out;
    for (const Scored& s : scored) {
        // The list is sorted best first, so the first score under the threshold ends the search:
        // scores 0.8, 0.3 and 0.1 with room for 5 return two messages. They stay in score order,
        // with ties in conversation order.
        if (out.size() >= static_cast<size_t>(cfg_.rag_messages) || s.score < kMinRecallScore) break;
        out.push_back(*s.msg);
    }
    return out;
}

Result<Compactor::Vector> Compactor::embed(const Ctx& ctx, const std::string& text) {
    const std::string key = sha256_hex(text);
    {
        std::lock_guard lock(mu_);
        if (auto it = embeds_.find(key); it != embeds_.end()) return it->second;
    }
    auto got = embedder_->Embed(ctx, text);
    if (!got) return got.error();
    // Shared ownership lets a caller go on using a vector after another thread has cleared the
    // cache.
    auto v = std::make_shared<const std::vector<float>>(std::move(*got));
    std::lock_guard lock(mu_);
    if (embeds_.size() > kMaxEmbeds) embeds_.clear();
    embeds_[key] = v;
    return v;
}

}  // namespace kw::compact
