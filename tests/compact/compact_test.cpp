// The compactor over scripted models and embedders, and the shared text routines.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include "compact/code.h"
#include "compact/compact.h"
#include "memory/embedder.h"

namespace kw::compact {
namespace {

using namespace std::chrono_literals;

class ScriptedInvoker : public Invoker {
public:
    Result<std::string> Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt) override {
        ++calls;
        last_model = model;
        last_prompt = prompt;
        if (block) {
            ctx.wait_for(std::chrono::seconds(30));
            return Error(ctx.err());
        }
        if (fail) return Error("model down");
        return answer;
    }
    std::string answer = "  The user likes tea.  ";
    bool fail = false;
    bool block = false;
    std::atomic<int> calls{0};
    std::string last_model, last_prompt;
};

// Vectors by exact text; anything else fails to embed.
class TableEmbedder : public memory::Embedder {
public:
    Result<std::vector<float>> Embed(const Ctx&, const std::string& text) const override {
        ++calls;
        auto it = vectors.find(text);
        if (it == vectors.end()) return Error("no vector");
        return it->second;
    }
    // A unit vector whose cosine with (1, 0) is `score`.
    static std::vector<float> at(double score) {
        return {static_cast<float>(score), static_cast<float>(std::sqrt(1 - score * score))};
    }
    std::map<std::string, std::vector<float>> vectors;
    mutable std::atomic<int> calls{0};
};

config::CompactionConfig small_budget() {
    config::CompactionConfig c;
    c.context_tokens = 60;
    c.reserve_tokens = 100;  // more than the window: the window itself is the budget
    return c;
}

std::vector<Message> long_talk() {
    std::string filler(40, 'x');
    return {{"user", "u1 " + filler}, {"assistant", "a1 " + filler}, {"system", "Be brief."},
            {"user", "u2 " + filler}, {"assistant", "a2 " + filler}, {"user", "u3"},
            {"assistant", "a3"},      {"user", "u4"},                {"assistant", "a4"},
            {"user", "tea?"}};
}

TEST(Compactor, UnderBudgetIsSentUnchanged) {
    ScriptedInvoker model;
    Compactor c({}, &model, nullptr);
    std::vector<Message> msgs(10, Message{"user", "short"});
    Report r;
    auto out = c.Compact(Ctx::background(), msgs, "m", r);
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(r.strategy, "none");
    EXPECT_EQ(r.budget_tokens, 7168);
    EXPECT_EQ(r.original_tokens, 10 * (2 + 4));
    EXPECT_EQ(r.compacted_tokens, r.original_tokens);
    EXPECT_EQ(r.kept_messages, 10);
    EXPECT_EQ(r.recent_kept, 10);
    EXPECT_EQ(r.sent_prompt, Flatten(msgs));
    EXPECT_EQ(model.calls, 0);
    EXPECT_EQ(estimateTokens({{"user", std::string(4000, 'a')}, {"user", ""}}), 1004 + 4);
}

TEST(Compactor, OverBudgetSummarisesRecallsAndKeepsOrder) {
    ScriptedInvoker model;
    TableEmbedder emb;
    auto talk = long_talk();
    emb.vectors["tea?"] = {1, 0};
    emb.vectors["user: " + talk[0].content] = TableEmbedder::at(0.9);
    emb.vectors["assistant: " + talk[1].content] = TableEmbedder::at(0.149);  // just below the cut
    emb.vectors["user: " + talk[3].content] = TableEmbedder::at(0.95);
    // a2 has no vector: left out of the recall
    auto cfg = small_budget();
    cfg.summary_model = "summariser";
    cfg.recent_turns = 5;
    Compactor c(cfg, &model, &emb);
    Report r;
    auto out = c.Compact(Ctx::background(), talk, "chat-model", r);

    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0].content, "Be brief.");
    EXPECT_EQ(out[1].content, "Summary of earlier conversation:\nThe user likes tea.");
    EXPECT_EQ(out[2].content, "Relevant earlier messages (retrieved by similarity):\n- user: " + talk[3].content +
                                  "\n- user: " + talk[0].content + "\n");
    EXPECT_EQ(out[3].content, "u3");
    EXPECT_EQ(out.back().content, "tea?");
    EXPECT_EQ(model.last_model, "summariser");
    EXPECT_EQ(model.last_prompt.rfind("Summarize the following conversation excerpt in a few sentences.", 0), 0u);
    EXPECT_NE(model.last_prompt.find("\n\nuser: u1 "), std::string::npos);

    EXPECT_EQ(r.strategy, "hybrid");
    EXPECT_EQ(r.budget_tokens, 60);
    EXPECT_EQ(r.original_messages, 10);
    EXPECT_EQ(r.summarized_messages, 4);
    EXPECT_EQ(r.recent_kept, 5);
    EXPECT_EQ(r.kept_messages, 8);
    EXPECT_EQ(r.summary, "The user likes tea.");
    EXPECT_EQ(r.recalled, (std::vector<std::string>{"user: " + talk[3].content, "user: " + talk[0].content}));
    EXPECT_EQ(r.compacted_tokens, estimateTokens(out));
    EXPECT_EQ(r.sent_prompt, Flatten(out));

    // The same older part again: the summary and the vectors come from the caches.
    int embeds = emb.calls;
    (void)c.Compact(Ctx::background(), talk, "chat-model", r);
    EXPECT_EQ(model.calls, 1);
    EXPECT_EQ(emb.calls, embeds + 1);  // only the vector that failed is asked for again
}

TEST(Compactor, FailingModelsLeaveOutOnlyWhatFailed) {
    ScriptedInvoker model;
    model.fail = true;
    Compactor c(small_budget(), &model, nullptr);
    Report r;
    auto out = c.Compact(Ctx::background(), long_talk(), "m", r);
    ASSERT_EQ(out.size(), 7u);  // the system message and the six recent turns
    EXPECT_EQ(out[0].role, "system");
    EXPECT_EQ(out[1].content.substr(0, 3), "a2 ");
    EXPECT_EQ(r.strategy, "hybrid");
    EXPECT_EQ(r.summarized_messages, 3);
    EXPECT_TRUE(r.summary.empty());
    EXPECT_FALSE(r.to_json().contains("summary"));
    EXPECT_FALSE(r.to_json().contains("recalled"));

    // An empty answer is no summary either, and is not kept.
    model.fail = false;
    model.answer = " \n ";
    (void)c.Compact(Ctx::background(), long_talk(), "m", r);
    EXPECT_TRUE(r.summary.empty());
    (void)c.Compact(Ctx::background(), long_talk(), "m", r);
    EXPECT_EQ(model.calls, 3);

    // A summary far larger than the budget is cut, so it cannot undo the compaction.
    model.answer = std::string(1 << 20, 's');
    out = c.Compact(Ctx::background(), long_talk(), "m", r);
    EXPECT_EQ(r.summary, std::string(256, 's') + "…");
    EXPECT_LT(r.compacted_tokens, 200);
}

TEST(Compactor, LatestUserRequestStaysVerbatim) {
    // More assistant turns after the request than recent turns are kept.
    std::vector<Message> talk = {{"user", "old " + std::string(80, 'o')}, {"user", "the real question"}};
    for (int i = 0; i < 3; ++i) talk.push_back({"assistant", "step " + std::to_string(i) + std::string(40, 's')});
    auto cfg = small_budget();
    cfg.recent_turns = 2;
    Compactor c(cfg, nullptr, nullptr);
    Report r;
    auto out = c.Compact(Ctx::background(), talk, "m", r);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].content, "the real question");
    EXPECT_EQ(r.summarized_messages, 1);
    EXPECT_EQ(r.recent_kept, 4);
}

TEST(Compactor, RecalledPreviewNeverSplitsACharacter) {
    TableEmbedder emb;
    std::string long_text = std::string(199, 'a') + "é and more";  // é takes bytes 200 and 201
    std::vector<Message> talk = {{"user", long_text}, {"user", "a"}, {"user", "b"}};
    emb.vectors["b"] = {1, 0};
    emb.vectors["user: " + long_text] = {1, 0};
    auto cfg = small_budget();
    cfg.recent_turns = 2;
    Compactor c(cfg, nullptr, &emb);
    Report r;
    (void)c.Compact(Ctx::background(), talk, "m", r);
    ASSERT_EQ(r.recalled.size(), 1u);
    EXPECT_EQ(r.recalled[0], "user: " + std::string(199, 'a') + "…");
}

TEST(Compactor, SummaryCallEndsWithTheRequest) {
    ScriptedInvoker model;
    model.block = true;
    Compactor c(small_budget(), &model, nullptr);
    Ctx ctx = Ctx::background().with_cancel();
    std::thread leave([&] {
        std::this_thread::sleep_for(50ms);
        ctx.cancel();
    });
    Report r;
    auto start = std::chrono::steady_clock::now();
    auto out = c.Compact(ctx, long_talk(), "m", r);
    leave.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(out.size(), 7u);
    EXPECT_TRUE(r.summary.empty());
}

TEST(CodeText, SharedRoutines) {
    EXPECT_EQ(BuildCodeSystemPrompt("go", "main.go"),
              "You are a code completion engine. Output ONLY the completion text — no markdown, no explanation, no "
              "quotes.\nLanguage: go\nFile: main.go\n");
    EXPECT_EQ(BuildCodeSystemPrompt("", ""), "You are a code completion engine. Output ONLY the completion text — no "
                                             "markdown, no explanation, no quotes.\n");

    struct Lines {
        std::string before, after;
        int n;
        std::string want_before, want_after;
    };
    std::string many;
    for (int i = 1; i <= 30; ++i) many += std::to_string(i) + (i < 30 ? "\n" : "");
    for (const Lines& c : std::vector<Lines>{
             {"1\n2\n3\n4\n5", "6\n7\n8\n9", 2, "4\n5", "6\n7"},
             {"a\nb\n", "\nc", 1, "", ""},
             {"x", "y", 5, "x", "y"},
             {many, many, 0, many.substr(many.find("\n6\n") + 1), many.substr(0, many.find("\n26"))},
         }) {
        auto [b, a] = TruncateLines(c.before, c.after, c.n);
        EXPECT_EQ(b, c.want_before) << c.before;
        EXPECT_EQ(a, c.want_after) << c.after;
    }

    EXPECT_EQ(CompactAgentScratch({"A", "B", "C"}, 100), "C\n---\nB\n---\nA");
    EXPECT_EQ(CompactAgentScratch({"A", std::string(8, 'B'), "C"}, 2), "C\n[older tool output summarized]\n");
    EXPECT_EQ(CompactAgentScratch({"old", std::string(10000, 'N')}, 1), std::string(10000, 'N') + "\n[older tool output summarized]\n");
    EXPECT_EQ(CompactAgentScratch({}, 0), "");
}

}  // namespace
}  // namespace kw::compact
