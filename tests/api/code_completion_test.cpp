// Inline completion through the real server: fill-in-the-middle and instruction prompts
// against the fake model server, the cache, and the clean-up of answers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/fim.h"
#include "support/api_stack.h"
#include "support/fake_model_server.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using nlohmann::json;

RawResponse complete(int port, const json& body) {
    return http(port, "POST", "/v1/code/completions", "Content-Type: application/json\r\n", body.dump());
}

TEST(CodeCompletion, FimWithSuffixPrefixWithoutAndCacheHit) {
    FakeScript script;
    script.fim_response = "```go\nx := 1\n```";
    script.response = "return 42";
    FakeModelServer fake(script);
    ApiStack stack;
    stack.add_node("n1", fake.port());

    std::string prefix;
    for (int i = 1; i <= 30; ++i) prefix += "line" + std::to_string(i) + "\n";
    json req = {{"path", "main.go"}, {"language", "go"}, {"prefix", prefix + "func f() {"}, {"suffix", "}\n"},
                {"model", "llama3:8b"}};
    auto r = complete(stack.port(), req);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["completion"], "x := 1");  // fences dropped
    EXPECT_EQ(j["mode"], "fim");
    EXPECT_FALSE(j.contains("cached"));
    auto sent = json::parse(fake.received().back().body);
    EXPECT_EQ(sent["suffix"], "}\n");
    // Only the last 25 lines before the cursor are sent, with no system text around them.
    EXPECT_EQ(sent["prompt"].get<std::string>().substr(0, 6), "line7\n");

    size_t calls = fake.received().size();
    auto again = complete(stack.port(), req);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(json::parse(again.body), json({{"completion", "x := 1"}, {"mode", "prefix"}, {"cached", true}}));
    EXPECT_EQ(fake.received().size(), calls);

    auto plain = complete(stack.port(), {{"prefix", "int f() {"}, {"language", "c"}, {"model", "llama3:8b"}});
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(json::parse(plain.body)["mode"], "prefix");
    EXPECT_EQ(json::parse(plain.body)["completion"], "return 42");
    auto sent2 = json::parse(fake.received().back().body);
    EXPECT_FALSE(sent2.contains("suffix"));
    EXPECT_NE(sent2["prompt"].get<std::string>().find("Language: c\n\n\nComplete the following code. Output ONLY the "
                                                      "completion:\n\nint f() {"),
              std::string::npos);
}

TEST(CodeCompletion, OpenAINodesFallBackToPrefixAndFailuresAre502) {
    FakeScript script;
    script.response = "";  // empty completions are answered, not cached
    FakeModelServer fake(script);
    ApiStack stack;
    stack.add_node("lm", fake.port(), {"llama3:8b"}, "lmstudio");
    json req = {{"prefix", "a"}, {"suffix", "b"}, {"model", "llama3:8b"}};
    for (int i = 0; i < 2; ++i) {
        auto r = complete(stack.port(), req);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body)["mode"], "prefix");
        EXPECT_FALSE(json::parse(r.body).contains("cached"));
    }
    EXPECT_EQ(fake.count("/api/generate"), 0u);

    EXPECT_EQ(complete(stack.port(), {{"prefix", 3}}).status, 400);
    ApiStack empty;
    auto none = complete(empty.port(), req);
    EXPECT_EQ(none.status, 502);
    EXPECT_EQ(none.body, "no healthy nodes registered\n");
}

TEST(CodeCompletion, CleaningAndLengthCut) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  plain  \n", "plain"},
        {"```python\nprint(1)\nprint(2)\n```\n", "print(1)\nprint(2)"},
        {"```\nno closing fence", "no closing fence"},
        {"```only one line```", "```only one line```"},
    };
    for (const auto& c : cases) EXPECT_EQ(dispatch::CleanCompletion(c.in), c.out) << c.in;

    std::string late(100, 'x'), early(100, 'x');
    late[30] = '\n';
    early[12] = '\n';
    EXPECT_EQ(dispatch::truncateCompletion(late, 10).size(), 30u);
    EXPECT_EQ(dispatch::truncateCompletion(early, 10).size(), 40u);
    EXPECT_EQ(dispatch::truncateCompletion(late, 0).size(), 100u);
}

}  // namespace
}  // namespace kw::testing
