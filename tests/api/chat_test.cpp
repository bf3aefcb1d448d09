// The chat endpoint end to end inside the process: real server, pool, dispatcher, store,
// and the fake model server behind a registered node.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "api/chat.h"
#include "support/api_stack.h"
#include "support/fake_model_server.h"
#include "support/raw_http.h"
#include "support/sse_events.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

RawResponse post_chat(int port, const json& body, bool named_events = true) {
    std::string headers = "Content-Type: application/json\r\n";
    if (named_events) headers += "X-Kilnworth-Stream-Events: status\r\n";
    return http(port, "POST", "/v1/chat/completions", headers, body.dump());
}

json chat_body(bool stream, const std::string& text = "hi") {
    return {{"model", "llama3:8b"}, {"messages", {{{"role", "user"}, {"content", text}}}}, {"stream", stream},
            {"client_id", "tester"}};
}


TEST(Chat, AnswersAndRecordsTheTask) {
    FakeModelServer fake;
    ApiStack stack;
    stack.add_node("n1", fake.port());
    auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = post_chat(stack.port(), chat_body(false));
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    EXPECT_TRUE(std::regex_match(j["id"].get<std::string>(), std::regex("chatcmpl-[0-9a-f]{16}")));
    EXPECT_EQ(j["object"], "chat.completion");
    EXPECT_NEAR(j["created"].get<double>(), static_cast<double>(before), 5);  // seconds, not milliseconds
    EXPECT_EQ(j["choices"][0]["message"]["content"], "Hello from the fake model.");
    // The model server's own counts (the fake reports 7 and 5).
    EXPECT_EQ(j["usage"], json({{"prompt_tokens", 7}, {"completion_tokens", 5}, {"total_tokens", 12}}));
    EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(j["grounded"], false);
    EXPECT_EQ(json::parse(fake.received().back().body)["prompt"], "user: hi\n");

    auto tasks = stack.db->GetTasks(Ctx::background(), 10);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ((*tasks)[0].id, j["id"].get<std::string>().substr(9));
    EXPECT_EQ((*tasks)[0].status, "success");
    EXPECT_EQ((*tasks)[0].worker, ":n1");  // Ollama-style nodes have no provider name
    EXPECT_EQ((*tasks)[0].client_id, "tester");
    auto events = stack.db->Recent(Ctx::background(), 10);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].kind, "chat");
    EXPECT_EQ((*events)[0].response, "Hello from the fake model.");
}

TEST(Chat, AnswerRecordTextKeepsItsKeyOrderAndEscapes) {
    const kw::json::Value served_by = {{"primary", ":n1"}};
    kw::api::ChatAnswer plain;
    plain.content = "a<b\n";
    kw::api::ChatAnswer rich;
    rich.content = "bad \xff";
    rich.reasoning = "think";
    rich.finish_reason = "length";
    rich.prompt_tokens = 7;
    rich.completion_tokens = 5;
    kw::api::ChatAnswer calls;
    calls.tool_calls = {{"call_1", "get_weather", R"({"city":"Paris"})"}};
    calls.finish_reason = "tool_calls";
    struct Case {
        const kw::api::ChatAnswer& answer;
        bool grounded;
        const kw::json::Value* served_by;
        std::string want;
    } cases[] = {
        {plain, false, nullptr,
         R"({"id":"chatcmpl-0a1b2c3d4e5f6789","object":"chat.completion","created":0,"model":"m\"1",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":"a\u003cb\n"},"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0},"grounded":false})"},
        {rich, true, &served_by,
         R"({"id":"chatcmpl-0a1b2c3d4e5f6789","object":"chat.completion","created":0,"model":"m\"1",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":"bad \ufffd","reasoning_content":"think"},)"
         R"("finish_reason":"length"}],"usage":{"prompt_tokens":7,"completion_tokens":5,"total_tokens":12},)"
         R"("served_by":{"primary":":n1"},"grounded":true})"},
        // An answer made only of tool calls has no text, as OpenAI's have none.
        {calls, false, nullptr,
         R"({"id":"chatcmpl-0a1b2c3d4e5f6789","object":"chat.completion","created":0,"model":"m\"1",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1",)"
         R"("type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
         R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0},)"
         R"("grounded":false})"},
    };
    for (const auto& c : cases) {
        std::string got = kw::api::buildResponse("0a1b2c3d4e5f6789", "m\"1", c.answer, c.grounded, c.served_by);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), '\n');
        EXPECT_EQ(std::regex_replace(got, std::regex(R"("created":[0-9]+)"), R"("created":0)"), c.want + "\n");
    }
}

TEST(Chat, FailuresAndOddAnswers) {
    ApiStack stack;
    // No node, no provider: nothing can serve it, which a client should not retry. The answer
    // says what to do about it; the task keeps the bare reason.
    auto r = post_chat(stack.port(), chat_body(false));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers["x-should-retry"], "false");
    EXPECT_EQ(r.body, R"({"error":{"message":"no healthy nodes registered — no model server is connected: set )"
                      R"(provider.ollama_url in config.yaml to an Ollama or OpenAI-compatible server and restart, )"
                      R"(or attach one in Settings → Inference Source","type":"invalid_request_error",)"
                      R"("param":null,"code":"model_not_found"}})" "\n");
    auto tasks = stack.db->GetTasks(Ctx::background(), 10);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ((*tasks)[0].status, "failed");
    EXPECT_EQ((*tasks)[0].error, "no healthy nodes registered");
    EXPECT_EQ(stack.db->Recent(Ctx::background(), 10)->size(), 0u);

    auto bad = http(stack.port(), "POST", "/v1/chat/completions", "", "{\"model\":");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body)["error"]["message"], "unexpected EOF");
    EXPECT_EQ(stack.db->GetTasks(Ctx::background(), 10)->size(), 1u);  // nothing recorded for it

    FakeScript blank;
    blank.response = "  \n ";
    FakeModelServer fake(blank);
    stack.add_node("n1", fake.port());
    auto ws = post_chat(stack.port(), chat_body(false));
    ASSERT_EQ(ws.status, 200);
    EXPECT_EQ(json::parse(ws.body)["choices"][0]["message"]["content"], "  \n ");
    EXPECT_EQ(stack.db->GetTasks(Ctx::background(), 1)->front().status, "success");
}

TEST(Chat, ModelsAreListedOnce) {
    FakeModelServer fake;
    ApiStack stack;
    EXPECT_EQ(http(stack.port(), "GET", "/v1/models").body, "{\"object\":\"list\",\"data\":null}\n");
    stack.add_node("a", fake.port(), {"llama3:8b", "qwen2.5"});
    stack.add_node("b", fake.port(), {"qwen2.5", "phi3"});
    auto j = json::parse(http(stack.port(), "GET", "/v1/models").body);
    std::multiset<std::string> ids;
    for (const auto& m : j["data"]) ids.insert(m["id"].get<std::string>());
    EXPECT_EQ(ids, (std::multiset<std::string>{"llama3:8b", "qwen2.5", "phi3"}));
}

TEST(Chat, RepeatedQuestionsComeFromTheCache) {
    FakeModelServer fake;
    ApiStack stack;
    stack.add_node("n1", fake.port());
    // Streamed first, then asked plainly: both forms share the cache entry.
    auto first = events_of(post_chat(stack.port(), chat_body(true, "what is a monad")).body);
    ASSERT_FALSE(first.empty());
    auto second = post_chat(stack.port(), chat_body(false, "what is a monad"));
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(json::parse(second.body)["choices"][0]["message"]["content"], "Hello from the fake model.");
    EXPECT_EQ(fake.count("/api/generate"), 1u);
    EXPECT_EQ(stack.db->GetTasks(Ctx::background(), 1)->front().worker, "cache");
    EXPECT_EQ(stack.db->Recent(Ctx::background(), 10)->size(), 1u);  // no event for the cached answer

    auto third = events_of(post_chat(stack.port(), chat_body(true, "what is a monad")).body);
    ASSERT_EQ(third.size(), 4u);  // status, the whole text in one chunk, the final chunk, [DONE]
    EXPECT_EQ(json::parse(third[0].second)["label"], "Answered from cache");
    EXPECT_EQ(json::parse(third[1].second)["choices"][0]["delta"]["content"], "Hello from the fake model.");
    EXPECT_EQ(fake.count("/api/generate"), 1u);
    EXPECT_EQ(json::parse(http(stack.port(), "GET", "/health").body)["cache_size"], 1);
}

TEST(ChatStream, ModelServedSequence) {
    FakeScript script;
    script.chunks = {"one ", "two ", "three"};
    FakeModelServer fake(script);
    ApiStack stack;
    stack.add_node("n1", fake.port());
    auto r = post_chat(stack.port(), chat_body(true));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    auto ev = events_of(r.body);
    ASSERT_GE(ev.size(), 7u) << r.body;
    EXPECT_EQ(ev[0].first, "status");
    EXPECT_EQ(json::parse(ev[0].second)["kind"], "inference");
    std::string text, id;
    for (size_t i = 1; i <= 3; ++i) {
        auto c = json::parse(ev[i].second);
        if (id.empty()) id = c["id"];
        EXPECT_EQ(c["id"], id);
        EXPECT_TRUE(c["choices"][0]["finish_reason"].is_null());
        text += c["choices"][0]["delta"]["content"].get<std::string>();
    }
    EXPECT_EQ(text, "one two three");
    EXPECT_EQ(ev[4].first, "status");
    EXPECT_EQ(json::parse(ev[4].second)["label"], "Answered");
    auto last = json::parse(ev[5].second);
    EXPECT_EQ(last["id"], id);
    EXPECT_EQ(last["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(last["choices"][0]["delta"], json::object());
    EXPECT_EQ(ev[6].second, "[DONE]");
    EXPECT_EQ(stack.db->Recent(Ctx::background(), 1)->front().kind, "chat_stream");
}

TEST(ChatStream, FailureAfterSomeTokens) {
    FakeScript script;
    script.chunks = {"one ", "two ", "three"};
    script.fail_after_chunks = 2;
    FakeModelServer fake(script);
    ApiStack stack;
    stack.add_node("n1", fake.port());
    auto ev = events_of(post_chat(stack.port(), chat_body(true)).body);
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[3].first, "error");
    EXPECT_EQ(ev[4].second, "[DONE]");
    for (const auto& e : ev) EXPECT_EQ(e.second.find("\"stop\""), std::string::npos);  // no final chunk
    EXPECT_EQ(stack.db->GetTasks(Ctx::background(), 1)->front().status, "failed");
}

TEST(ChatStream, PlainOpenAiStreamUnlessEventsAreAskedFor) {
    FakeScript script;
    script.chunks = {"one ", "two"};
    FakeModelServer fake(script);
    ApiStack stack;
    stack.add_node("n1", fake.port());
    auto ev = events_of(post_chat(stack.port(), chat_body(true), false).body);
    ASSERT_EQ(ev.size(), 4u);
    for (const auto& e : ev) EXPECT_EQ(e.first, "");  // no named events at all
    EXPECT_EQ(ev[3].second, "[DONE]");

    script.fail_after_chunks = 1;
    fake.set_script(script);
    auto failed = events_of(post_chat(stack.port(), chat_body(true, "another question"), false).body);
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(json::parse(failed[1].second)["error"]["type"], "server_error");
    EXPECT_EQ(failed[2].second, "[DONE]");
}

TEST(ChatStream, ClientLeavingCancelsTheModelCall) {
    FakeScript script;
    script.chunks = {"one ", "two ", "three"};
    script.chunk_delay = 10s;
    FakeModelServer fake(script);
    ApiStack stack;
    stack.add_node("n1", fake.port());

    int fd = connect_loopback(stack.port());
    ASSERT_GE(fd, 0);
    std::string body = chat_body(true).dump();
    std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    send(fd, req.data(), req.size(), 0);
    std::string got;
    char buf[4096];
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (got.find("one ") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(got.find("one "), std::string::npos);
    close(fd);

    EXPECT_TRUE(fake.wait_for_hangup(5s));
    for (int i = 0; i < 200 && stack.db->GetTasks(Ctx::background(), 1)->empty(); ++i) std::this_thread::sleep_for(10ms);
    auto tasks = stack.db->GetTasks(Ctx::background(), 1);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ((*tasks)[0].status, "failed");
    EXPECT_NE((*tasks)[0].error.find("context canceled"), std::string::npos) << (*tasks)[0].error;
}

}  // namespace
}  // namespace kw::testing
