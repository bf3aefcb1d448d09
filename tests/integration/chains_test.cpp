// Chains, plans and tools in the real program: the chain folder read at start, a chain and
// a planned, tool-grounded answer through /v1/chat/completions, the tools endpoint.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/coordinator_process.h"
#include "support/fake_model_server.h"
#include "support/page_server.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(Chains, BrokenChainFileStopsStartUp) {
    TempDir dir;
    dir.write("chains/fine.yaml", "steps: []\n");
    dir.write("chains/oops.yaml", "steps: [\n");
    dir.write("config.yaml", std::string(kQuietConfig) + "chain:\n  dir: chains\n");
    ChildProcess p(KW_BINARY, {"-config", "config.yaml", "-port", std::to_string(free_port())}, dir.path());
    EXPECT_EQ(p.wait(10s), 1);
    EXPECT_NE(p.err().find("coordinator: chain loader: chain \"oops\": yaml: line "), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("listening"), std::string::npos);
}

TEST(Chains, ChainsPlansAndToolsThroughTheProgram) {
    PageServer pages;
    PageServer other;  // reached only because the settings name it
    FakeScript script;
    script.response = "plain answer";
    script.rules = {{"Shorten: ", "short"}, {"Polish: short", "polished"}};
    FakeModelServer model(script);
    TempDir dir;
    dir.write("chains/tidy.yaml",
              "steps:\n  - {name: shorten, prompt_template: \"Shorten: {{.Input}}\"}\n"
              "  - {name: polish, prompt_template: \"Polish: {{.PriorOutput}}\"}\n");
    CoordinatorProcess c("prewarm_model: false\nprovider:\n  ollama_url: " + model.url() +
                             "\nplanner:\n  enabled: true\ntools:\n  search_url: " + pages.url() +
                             "\n  allow_hosts: [\"" + other.url().substr(7) + "\"]\n",
                         {}, &dir);
    ASSERT_TRUE(c.ready()) << c.log();
    // The machine's own model server (the fake) registers as a node.
    for (int i = 0; i < 200 && json::parse(http(c.port(), "GET", "/v1/nodes").body).empty(); ++i)
        std::this_thread::sleep_for(20ms);

    auto chat = [&](const json& body) {
        return http(c.port(), "POST", "/v1/chat/completions", "Content-Type: application/json\r\n", body.dump());
    };
    auto r = chat({{"model", "llama3:8b"}, {"chain", "tidy"}, {"messages", {{{"role", "user"}, {"content", "a long text"}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"], "polished");

    r = chat({{"model", "llama3:8b"}, {"messages", {{{"role", "user"}, {"content", "What does " + pages.url("/page") + " say?"}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["grounded"], true);
    std::string sent = json::parse(model.received().back().body)["prompt"];
    EXPECT_NE(sent.find(std::string("- [fetch_url] Read ") + pages.url("/page") + ": URL: "), std::string::npos) << sent;
    EXPECT_NE(sent.find(kPageMarker), std::string::npos) << sent;

    auto tools = json::parse(http(c.port(), "GET", "/api/tools").body);
    EXPECT_EQ(tools["stats"]["fetch_url"], 1);
    auto calc = http(c.port(), "POST", "/api/tools/execute", "", R"({"name":"calculator","params":{"expression":"6 * 7"}})");
    EXPECT_EQ(calc.body, "{\"success\":true,\"output\":\"42\"}\n");

    // A page the model names on this machine is not read, the program's own API least of
    // all; a host the settings allow is.
    auto fetch = [&](const std::string& url) {
        return json::parse(http(c.port(), "POST", "/api/tools/execute", "", json{{"name", "fetch_url"}, {"params", {{"url", url}}}}.dump()).body);
    };
    const std::string own = "http://127.0.0.1:" + std::to_string(c.port()) + "/api/memo";
    auto refused = fetch(own);
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["error"], "fetch failed: Get \"" + own + "\": destination 127.0.0.1 is a loopback address; tools.allow_hosts can let 127.0.0.1:" +
                                    std::to_string(c.port()) + " through");
    EXPECT_EQ(fetch(model.url() + "/api/tags")["success"], false);
    EXPECT_EQ(fetch(other.url("/page"))["success"], true);
}

}  // namespace
}  // namespace kw::testing
