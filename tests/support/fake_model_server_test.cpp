// The fake model server is what every model-calling test relies on, so its wire format is
// checked here through the real HTTP client.

#include "support/fake_model_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

net::ClientRequest post(const std::string& url, const json& body, const std::string& key = "") {
    net::ClientRequest r;
    r.method = "POST";
    r.url = url;
    r.body = body.dump();
    r.headers.set("Content-Type", "application/json");
    if (!key.empty()) r.headers.set("Authorization", "Bearer " + key);
    return r;
}

TEST(FakeModelServer, OllamaStyleApi) {
    FakeModelServer fake;
    net::HttpClient client;
    auto plain = client.send(Ctx::background(), post(fake.url() + "/api/generate", {{"model", "m"}, {"prompt", "hi"}, {"stream", false}}));
    ASSERT_TRUE(plain.ok());
    auto j = json::parse(plain->body);
    EXPECT_EQ(j["response"], "Hello from the fake model.");
    EXPECT_EQ(j["eval_count"], 5);

    std::string assembled;
    bool done = false;
    auto streamed = client.stream_lines(Ctx::background(), post(fake.url() + "/api/generate", {{"model", "m"}, {"prompt", "hi"}, {"stream", true}}),
                                        [&](std::string_view line) {
                                            auto piece = json::parse(line);
                                            assembled += piece["response"].get<std::string>();
                                            done = piece["done"].get<bool>();
                                            return true;
                                        });
    ASSERT_TRUE(streamed.ok());
    EXPECT_EQ(assembled, "Hello from the fake model.");
    EXPECT_TRUE(done);

    auto fim = client.send(Ctx::background(), post(fake.url() + "/api/generate", {{"model", "m"}, {"prompt", "a"}, {"suffix", "b"}, {"stream", false}}));
    EXPECT_EQ(json::parse(fim->body)["response"], "/* filled */");

    net::ClientRequest tags{"GET", fake.url() + "/api/tags", {}, ""};
    EXPECT_EQ(json::parse(client.send(Ctx::background(), tags)->body)["models"][0]["name"], "llama3:8b");

    auto e1 = FakeModelServer::embed("the cat sat on the mat");
    auto e2 = FakeModelServer::embed("The cat sat on a mat.");
    auto e3 = FakeModelServer::embed("quantum chromodynamics lecture");
    auto dot = [](const std::vector<float>& a, const std::vector<float>& b) {
        float s = 0;
        for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
        return s;
    };
    EXPECT_GT(dot(e1, e2), 0.8f);
    EXPECT_LT(dot(e1, e3), 0.3f);
    EXPECT_EQ(fake.count("/api/generate"), 3u);
}

TEST(FakeModelServer, OpenAiCompatibleApi) {
    FakeScript script;
    script.require_key = "sk-local";
    script.reasoning = "thinking";
    FakeModelServer fake(script);
    net::HttpClient client;

    auto denied = client.send(Ctx::background(), post(fake.v1_url() + "/chat/completions", {{"model", "m"}}));
    EXPECT_EQ(denied->status, 401);

    auto plain = client.send(Ctx::background(), post(fake.v1_url() + "/chat/completions",
                                                     {{"model", "m"}, {"messages", json::array()}, {"stream", false}}, "sk-local"));
    auto j = json::parse(plain->body);
    EXPECT_EQ(j["choices"][0]["message"]["content"], "Hello from the fake model.");
    EXPECT_EQ(j["choices"][0]["message"]["reasoning_content"], "thinking");
    EXPECT_EQ(j["usage"]["prompt_tokens"], 7);

    std::string content, reasoning;
    bool saw_done = false;
    auto sse = client.stream_lines(Ctx::background(), post(fake.v1_url() + "/chat/completions", {{"model", "m"}, {"stream", true}}, "sk-local"),
                                   [&](std::string_view line) {
                                       if (!line.starts_with("data: ")) return true;
                                       std::string_view payload = line.substr(6);
                                       if (payload == "[DONE]") {
                                           saw_done = true;
                                           return true;
                                       }
                                       auto c = json::parse(payload);
                                       for (const auto& choice : c["choices"]) {
                                           content += choice["delta"].value("content", "");
                                           reasoning += choice["delta"].value("reasoning_content", "");
                                       }
                                       return true;
                                   });
    ASSERT_TRUE(sse.ok());
    EXPECT_EQ(content, "Hello from the fake model.");
    EXPECT_EQ(reasoning, "thinking");
    EXPECT_TRUE(saw_done);
}

TEST(FakeModelServer, ScriptedFaults) {
    FakeScript script;
    script.chunks = {"one ", "two ", "three"};
    script.fail_after_chunks = 1;
    FakeModelServer fake(script);
    net::HttpClient client;
    std::vector<std::string> got;
    auto broken = client.stream_lines(Ctx::background(), post(fake.url() + "/api/generate", {{"model", "m"}, {"stream", true}}),
                                      [&](std::string_view line) {
                                          got.emplace_back(line);
                                          return true;
                                      });
    EXPECT_FALSE(broken.ok());  // a cut stream is an error, not a short answer
    EXPECT_EQ(got.size(), 1u);

    script.fail_after_chunks = -1;
    script.path_status = {{"/api/tags", 404}};
    script.chunk_delay = 2s;
    fake.set_script(script);
    net::ClientRequest tags{"GET", fake.url() + "/api/tags", {}, ""};
    EXPECT_EQ(client.send(Ctx::background(), tags)->status, 404);

    // A caller that goes away mid-stream is seen by the server.
    Ctx ctx = Ctx::background().with_cancel();
    auto cancelled = client.stream_lines(ctx, post(fake.url() + "/api/generate", {{"model", "m"}, {"stream", true}}),
                                         [&](std::string_view) {
                                             ctx.cancel();
                                             return true;
                                         });
    EXPECT_FALSE(cancelled.ok());
    EXPECT_TRUE(fake.wait_for_hangup(5s));
}

}  // namespace
}  // namespace kw::testing
