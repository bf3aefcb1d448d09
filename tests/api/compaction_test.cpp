// A conversation over the token budget through the chat endpoint: what the model is sent,
// and what the compaction report shows; and the compaction view of a saved session.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_stack.h"
#include "support/fake_model_server.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using nlohmann::json;

constexpr const char* kSummaryAsk = "Summarize the following conversation excerpt";

// The prompts of the model calls that answered the chat itself (not summaries).
std::vector<std::string> chat_prompts(const FakeModelServer& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.received()) {
        if (r.path != "/api/generate") continue;
        std::string prompt = json::parse(r.body).value("prompt", "");
        if (prompt.find(kSummaryAsk) == std::string::npos) out.push_back(prompt);
    }
    return out;
}

TEST(Compaction, LongConversationIsCompactedInOrderAndReported) {
    FakeScript script;
    script.rules = {{kSummaryAsk, "They are planning a trip to Lisbon."}};
    FakeModelServer fake(script);
    config::Config cfg;
    cfg.compaction.context_tokens = 200;
    cfg.compaction.reserve_tokens = 0;
    cfg.provider.ollama_url = fake.url();  // the embedder
    ApiStack stack(cfg);
    stack.add_node("n1", fake.port());

    const std::string pad(600, 'z');
    const std::string hotel = "Hotel budget for Lisbon: 120 euros per night.";
    json messages = {
        {{"role", "user"}, {"content", hotel}},
        {{"role", "assistant"}, {"content", "Noted " + pad}},
        {{"role", "system"}, {"content", "You help with travel."}},  // moves to the front
    };
    for (int i = 1; i <= 6; ++i) messages.push_back({{"role", i % 2 ? "user" : "assistant"}, {"content", "turn " + std::to_string(i)}});
    messages.push_back({{"role", "user"}, {"content", "What is the hotel budget for Lisbon?"}});
    json body = {{"model", "llama3:8b"}, {"messages", messages}, {"client_id", "tester"}};
    auto r = http(stack.port(), "POST", "/v1/chat/completions", "Content-Type: application/json\r\n", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;

    const std::string want =
        "system: You help with travel.\n"
        "system: Summary of earlier conversation:\nThey are planning a trip to Lisbon.\n"
        "system: Relevant earlier messages (retrieved by similarity):\n- user: " + hotel + "\n\n"
        "assistant: turn 2\nuser: turn 3\nassistant: turn 4\nuser: turn 5\nassistant: turn 6\n"
        "user: What is the hotel budget for Lisbon?\n";
    auto prompts = chat_prompts(fake);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0], want);
    EXPECT_GE(fake.count("/api/embeddings"), 3u);  // the query and the older messages

    // A short conversation from an anonymous client, streamed: sent as it is.
    json short_body = {{"model", "llama3:8b"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    auto s = http(stack.port(), "POST", "/v1/chat/completions", "Content-Type: application/json\r\n", short_body.dump());
    ASSERT_EQ(s.status, 200) << s.body;

    auto list = http(stack.port(), "GET", "/api/compaction", "", "");
    ASSERT_EQ(list.status, 200);
    auto users = nlohmann::ordered_json::parse(list.body)["users"];
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0]["client_id"], "(anonymous)");  // most recent first
    EXPECT_EQ(users[0]["report"]["strategy"], "none");
    EXPECT_EQ(users[0]["report"]["sent_prompt"], "user: hi\n");
    EXPECT_EQ(users[1]["client_id"], "tester");
    const auto& rep = users[1]["report"];
    std::vector<std::string> keys;
    for (auto it = rep.begin(); it != rep.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"strategy", "model", "budget_tokens", "original_tokens", "compacted_tokens",
                                              "original_messages", "kept_messages", "recent_kept", "summarized_messages",
                                              "summary", "recalled", "sent_prompt"}));
    EXPECT_EQ(rep["strategy"], "hybrid");
    EXPECT_EQ(rep["model"], "llama3:8b");
    EXPECT_EQ(rep["budget_tokens"], 200);
    EXPECT_EQ(rep["original_messages"], 10);
    EXPECT_GT(rep["original_tokens"].get<int>(), 200);
    EXPECT_LT(rep["compacted_tokens"].get<int>(), rep["original_tokens"].get<int>());
    EXPECT_EQ(rep["kept_messages"], 9);
    EXPECT_EQ(rep["recent_kept"], 6);
    EXPECT_EQ(rep["summarized_messages"], 3);
    EXPECT_EQ(rep["summary"], "They are planning a trip to Lisbon.");
    EXPECT_EQ(rep["recalled"], nlohmann::ordered_json::array({"user: " + hotel}));
    EXPECT_EQ(rep["sent_prompt"], want);

    // The same client again replaces its entry.
    (void)http(stack.port(), "POST", "/v1/chat/completions", "Content-Type: application/json\r\n", body.dump());
    EXPECT_EQ(json::parse(http(stack.port(), "GET", "/api/compaction", "", "").body)["users"].size(), 2u);
}

json session_call(int port, const std::string& method, const std::string& path, const std::string& body = "",
                  int want = 200) {
    auto r = http(port, method, path, "Content-Type: application/json\r\n", body);
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return r.status == 200 || r.status == 201 ? json::parse(r.body) : json(r.body);
}

TEST(Compaction, SavedSessionUsageAndTrialCompaction) {
    FakeScript script;
    script.rules = {{kSummaryAsk, "Earlier they set up the build."}};
    FakeModelServer fake(script);
    config::Config cfg;
    cfg.compaction.context_tokens = 40;
    cfg.compaction.reserve_tokens = 0;
    ApiStack stack(cfg);
    stack.add_node("n1", fake.port());
    const int port = stack.port();

    // A session with nothing stored is empty, not missing.
    EXPECT_EQ(session_call(port, "GET", "/api/sessions/nothing-here/usage"),
              json({{"budget_tokens", 40}, {"compaction_on", true}, {"estimated_tokens", 0}, {"message_count", 0}}));
    json empty = session_call(port, "POST", "/api/sessions/nothing-here/compact");
    EXPECT_EQ(empty["strategy"], "none");
    EXPECT_EQ(empty["original_messages"], 0);
    EXPECT_EQ(empty["compacted_tokens"], 0);

    // Tokens are counted on the text of the rendered messages.
    std::string id = session_call(port, "POST", "/api/sessions", "", 201)["id"];
    json one = {{"messages", {{{"role", "user"}, {"html", "<p>a &amp; b</p>"}}}}};
    session_call(port, "PUT", "/api/sessions/" + id + "/messages", one.dump());
    EXPECT_EQ(session_call(port, "GET", "/api/sessions/" + id + "/usage")["estimated_tokens"], 6);

    json many = json::array();
    for (int i = 1; i <= 8; ++i)
        many.push_back({{"role", i % 2 ? "user" : "assistant"}, {"html", "<p>step " + std::to_string(i) + " of the build setup</p>"}});
    session_call(port, "PUT", "/api/sessions/" + id + "/messages", json({{"messages", many}}).dump());
    json usage = session_call(port, "GET", "/api/sessions/" + id + "/usage");
    EXPECT_EQ(usage["message_count"], 8);
    EXPECT_GT(usage["estimated_tokens"].get<int>(), 40);

    json report = session_call(port, "POST", "/api/sessions/" + id + "/compact", R"({"model":"llama3:8b"})");
    std::vector<std::string> keys;
    for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"compacted_tokens", "kept_messages", "original_messages", "original_tokens",
                                              "recent_kept", "strategy", "summary"}));
    EXPECT_EQ(report["strategy"], "hybrid");
    EXPECT_EQ(report["summary"], "Earlier they set up the build.");
    EXPECT_EQ(report["original_messages"], 8);
    EXPECT_EQ(report["recent_kept"], 6);
    EXPECT_EQ(report["kept_messages"], 7);  // the summary and the recent turns
    // An unreadable body is no model; the trial changes neither the session nor the log.
    EXPECT_EQ(session_call(port, "POST", "/api/sessions/" + id + "/compact", "{not json")["strategy"], "hybrid");
    EXPECT_EQ(session_call(port, "GET", "/api/sessions/" + id)["messages"].size(), 8u);
    EXPECT_TRUE(session_call(port, "GET", "/api/compaction")["users"].empty());
}

TEST(Compaction, SessionCompactionNeedsTheCompactorOn) {
    config::Config cfg;
    cfg.compaction.enabled = false;
    ApiStack stack(cfg);
    EXPECT_EQ(session_call(stack.port(), "GET", "/api/sessions/s1/usage")["compaction_on"], false);
    EXPECT_EQ(session_call(stack.port(), "POST", "/api/sessions/s1/compact", "", 503),
              json("compaction is not enabled on this coordinator (set compaction.enabled: true in config.yaml)\n"));
}

}  // namespace
}  // namespace kw::testing
