// Chains and planned answers through /v1/chat/completions, plain and streamed: what the
// model is asked, what the client gets, and what the task record keeps.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_stack.h"
#include "support/fake_model_server.h"
#include "support/page_server.h"
#include "support/raw_http.h"
#include "support/sse_events.h"

namespace kw::testing {
namespace {

using nlohmann::json;

RawResponse post_chat(int port, const json& body) {
    return http(port, "POST", "/v1/chat/completions",
                "Content-Type: application/json\r\nX-Kilnworth-Stream-Events: status\r\n", body.dump());
}

json chat_body(const std::string& text, bool stream, const std::string& chain = "") {
    json b = {{"model", "llama3:8b"}, {"messages", {{{"role", "user"}, {"content", text}}}}, {"stream", stream}};
    if (!chain.empty()) b["chain"] = chain;
    return b;
}


// The streamed answer's text and the labels of its status events, in order.
std::pair<std::string, std::vector<std::string>> read_stream(const std::string& body) {
    std::string text;
    std::vector<std::string> labels;
    for (const auto& [name, data] : events_of(body)) {
        if (name == "status") labels.push_back(json::parse(data)["kind"].get<std::string>() + "/" + json::parse(data)["label"].get<std::string>());
        else if (name.empty() && data != "[DONE]") text += json::parse(data)["choices"][0]["delta"].value("content", "");
        else if (!name.empty()) labels.push_back(name + ": " + data);
    }
    return {text, labels};
}

std::string content_of(const RawResponse& r) { return json::parse(r.body)["choices"][0]["message"]["content"]; }

// The prompts the model received, in order.
std::vector<std::string> prompts(const FakeModelServer& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.received())
        if (r.path == "/api/generate") out.push_back(json::parse(r.body)["prompt"]);
    return out;
}

TEST(ChainChat, ParallelGroupExtractionAndTrace) {
    FakeScript script;
    script.rules = {{"List facts about", "fact one"},
                    {"List risks of", "risk one"},
                    {"Decide from", "```json\n{\"verdict\": \"go ahead\", \"why\": [1]}\n```"}};
    FakeModelServer fake(script);
    TempDir chains;
    chains.write("research.yaml", R"(name: Research
steps:
  - {name: facts, parallel: true, prompt_template: "List facts about: {{.Input}}"}
  - {name: risks, parallel: true, prompt_template: "List risks of: {{.Input}}"}
  - name: verdict
    prompt_template: "Decide from:\n{{.PriorOutput}}"
    extract_key: verdict
)");
    config::Config cfg;
    cfg.chain.dir = chains.path();
    ApiStack chained(cfg);
    chained.add_node("n1", fake.port());

    auto r = post_chat(chained.port(), chat_body("launch plan", false, "research"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(content_of(r), "go ahead");
    EXPECT_EQ(json::parse(r.body)["grounded"], false);
    EXPECT_EQ(prompts(fake).back(), "Decide from:\n### facts\nfact one\n\n### risks\nrisk one");
    auto task = chained.db->GetTasks(Ctx::background(), 1)->front();
    EXPECT_EQ(task.worker, "chain:research");
    EXPECT_EQ(task.chain, "research");
    EXPECT_EQ(task.plan_json, "");
    auto trace = json::parse(task.trace_json);
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0]["step"], 1);
    EXPECT_EQ(trace[1]["name"], "risks");
    EXPECT_EQ(trace[2]["name"], "verdict");
    EXPECT_TRUE(trace[2]["duration_ms"].is_number());
    EXPECT_GT(trace[2]["timestamp"].get<int64_t>(), 1600000000000);

    // Streamed, the whole output arrives in one chunk with no status events.
    auto s = post_chat(chained.port(), chat_body("launch plan again", true, "research"));
    ASSERT_EQ(s.status, 200);
    auto events = events_of(s.body);
    ASSERT_EQ(events.size(), 3u) << s.body;
    EXPECT_EQ(json::parse(events[0].second)["choices"][0]["delta"]["content"], "go ahead");
    EXPECT_EQ(json::parse(events[1].second)["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(events[2].second, "[DONE]");
    EXPECT_EQ(chained.db->GetTasks(Ctx::background(), 1)->front().worker, "chain:research");

    // A failing step fails the request in both forms.
    FakeScript broken;
    broken.status = 500;
    fake.set_script(broken);
    auto failed = post_chat(chained.port(), chat_body("doomed", false, "research"));
    EXPECT_EQ(failed.status, 502);
    EXPECT_TRUE(json::parse(failed.body)["error"]["message"].get<std::string>().starts_with("step \"facts\": "))
        << failed.body;
    EXPECT_EQ(chained.db->GetTasks(Ctx::background(), 1)->front().status, "failed");
    auto [text, labels] = read_stream(post_chat(chained.port(), chat_body("doomed too", true, "research")).body);
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_TRUE(labels[0].starts_with("error: step \"facts\": ")) << labels[0];
}

TEST(ChainChat, UnknownChainIsAnsweredDirectly) {
    FakeModelServer fake;
    ApiStack stack;
    stack.add_node("n1", fake.port());
    auto r = post_chat(stack.port(), chat_body("hello", false, "missing"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(content_of(r), "Hello from the fake model.");
    EXPECT_EQ(prompts(fake).back(), "user: hello\n");  // one call, the prompt itself
    EXPECT_EQ(prompts(fake).size(), 1u);
    auto task = stack.db->GetTasks(Ctx::background(), 1)->front();
    EXPECT_EQ(task.worker, "chain:missing");
    EXPECT_EQ(json::parse(task.trace_json)[0]["name"], "direct");

    auto [text, labels] = read_stream(post_chat(stack.port(), chat_body("hello stream", true, "missing")).body);
    EXPECT_EQ(text, "Hello from the fake model.");
    EXPECT_TRUE(labels.empty());
}

TEST(ChainChat, PlannedAnswersReadTheLivePage) {
    PageServer pages;
    const std::string plan = R"([{"step_id":1,"description":"Read the docs","worker_type":"tool",)"
                             R"("payload":{"tool":"fetch_url","params":{"url":")" + pages.url("/scripted") + R"("}}},)"
                             R"({"step_id":2,"description":"Answer","worker_type":"llm_inference","payload":{"prompt":"p"}}])";
    FakeScript script;
    script.response = "grounded answer";
    script.rules = {{"You are a task decomposition planner", "```json\n" + plan + "\n```"}};
    FakeModelServer fake(script);
    config::Config cfg;
    cfg.planner.enabled = true;
    cfg.tools.search_url = pages.url();
    ApiStack stack(cfg);
    stack.add_node("n1", fake.port());

    // A link in the question: the rule plans the fetch, no planning model is asked.
    std::string question = "What does " + pages.url("/page") + " say?";
    auto r = post_chat(stack.port(), chat_body(question, false));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(content_of(r), "grounded answer");
    EXPECT_EQ(json::parse(r.body)["grounded"], true);
    ASSERT_EQ(prompts(fake).size(), 1u);
    std::string sent = prompts(fake).back();
    EXPECT_TRUE(sent.starts_with("Use the following live tool results to answer the user. Do not claim you cannot "
                                 "access the internet — this information was just retrieved for you.\n\n"
                                 "Tool results from plan execution:\n- [fetch_url] Read " + pages.url("/page") +
                                 ": URL: " + pages.url("/page") + " (HTTP 200)\n\nArticle\n\nHeadline\n\n" + kPageMarker))
        << sent;
    EXPECT_TRUE(sent.ends_with("\nUser request: user: " + question + "\n")) << sent;
    auto task = stack.db->GetTasks(Ctx::background(), 1)->front();
    EXPECT_EQ(json::parse(task.plan_json)[0]["payload"]["tool"], "fetch_url");
    EXPECT_EQ(task.prompt, "user: " + question + "\n");  // before the tool results

    // No rule applies: the planning model's plan is run, streamed with its status events.
    auto s = post_chat(stack.port(), chat_body("tell me about the docs", true));
    auto [text, labels] = read_stream(s.body);
    EXPECT_EQ(text, "grounded answer");
    EXPECT_EQ(labels, (std::vector<std::string>{"planning/Planning", "tool_call/Reading the page",
                                                "inference/Generating answer", "node_selected/Answered"}));
    auto all = prompts(fake);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[1].find("User query: tell me about the docs") != std::string::npos) << all[1];
    EXPECT_NE(all[2].find("- [fetch_url] Read the docs: URL: " + pages.url("/scripted") +
                          " (HTTP 200)\n\nVisible <text> Tom & Jerry's\n"), std::string::npos)
        << all[2];

    // A planning model that answers prose: the direct-answer plan, no tool text.
    FakeScript prose;
    prose.response = "just prose";
    fake.set_script(prose);
    r = post_chat(stack.port(), chat_body("explain monads", false));
    EXPECT_EQ(content_of(r), "just prose");
    EXPECT_EQ(json::parse(r.body)["grounded"], false);
    EXPECT_EQ(prompts(fake).back(), "user: explain monads\n");
}

}  // namespace
}  // namespace kw::testing
