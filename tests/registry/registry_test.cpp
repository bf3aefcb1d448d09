#include "registry/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "registry/probe.h"
#include "support/fake_model_server.h"
#include "support/silent_listener.h"

namespace kw::registry {
namespace {

using namespace std::chrono_literals;

Node node(const std::string& id, const std::string& address = "", const std::string& backend = "") {
    Node n;
    n.ID = id;
    n.Address = address;
    n.Backend = backend;
    n.Models = {"a", "b"};
    return n;
}

TEST(Registry, RegisterReplacesWholeRecord) {
    Registry reg(15s);
    reg.Register(node("n1"));
    reg.AddTokens("n1", 10, 20);
    ASSERT_TRUE(reg.RequestRestart("n1").ok());
    reg.Register(node("n1"));
    auto n = reg.Get("n1");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->TokensIn, 0);
    EXPECT_EQ(reg.ConsumeCommand("n1"), "");
    EXPECT_TRUE(n->Healthy);
    EXPECT_EQ(reg.Count(), 1u);
}

TEST(Registry, UnknownNodesAndCommands) {
    Registry reg(15s);
    EXPECT_EQ(reg.Heartbeat("ghost", 0.5).error().message(), "node \"ghost\" not registered");
    EXPECT_EQ(reg.UpdateModel("ghost", "m").error().message(), "node \"ghost\" not registered");
    EXPECT_EQ(reg.RequestRestart("ghost").error().message(), "node \"ghost\" not registered");
    EXPECT_EQ(reg.Count(), 0u);
    reg.Deregister("ghost");  // no error

    reg.Register(node("n1"));
    ASSERT_TRUE(reg.RequestRestart("n1").ok());
    EXPECT_EQ(reg.ConsumeCommand("n1"), "restart");
    EXPECT_EQ(reg.ConsumeCommand("n1"), "");

    reg.AddTokens("n1", 0, 0);
    reg.AddTokens("n1", 3, 4);
    reg.AddTokens("n1", 1, 0);
    EXPECT_EQ(reg.Get("n1")->TokensIn, 4);
    EXPECT_EQ(reg.Get("n1")->TokensOut, 4);

    ASSERT_TRUE(reg.HeartbeatFull("n1", 0.7, "summarising", 99).ok());
    ASSERT_TRUE(reg.HeartbeatFull("n1", 0.2, "", 0).ok());  // empty task and zero bytes keep the old values
    auto n = reg.Get("n1");
    EXPECT_DOUBLE_EQ(n->Load, 0.2);
    EXPECT_EQ(n->CurrentTask, "summarising");
    EXPECT_EQ(n->BytesSent, 99);
}

TEST(Registry, UpdateModelMovesToFront) {
    Registry reg(15s);
    reg.Register(node("n1"));
    struct Case {
        const char* model;
        std::vector<std::string> after;
    } cases[] = {{"a", {"a", "b"}}, {"b", {"b", "a"}}, {"c", {"c", "b", "a"}}};
    for (const auto& c : cases) {
        ASSERT_TRUE(reg.UpdateModel("n1", c.model).ok());
        EXPECT_EQ(reg.Get("n1")->Models, c.after) << c.model;
    }
}

TEST(Registry, LiveRuleAroundOfflineAfter) {
    Registry reg(150ms);
    Node gpu = node("gpu");
    gpu.Capabilities = {"llm_inference"};
    reg.Register(gpu);
    EXPECT_EQ(reg.Healthy().size(), 1u);
    EXPECT_EQ(reg.GetByCapability("llm_inference").size(), 1u);
    EXPECT_EQ(reg.GetByCapability("LLM_inference").size(), 0u);
    std::this_thread::sleep_for(250ms);
    // Not live any more, before any sweep; still listed.
    EXPECT_EQ(reg.Healthy().size(), 0u);
    EXPECT_EQ(reg.GetByCapability("llm_inference").size(), 0u);
    EXPECT_TRUE(reg.Get("gpu")->Healthy);
    reg.Sweep();
    EXPECT_FALSE(reg.Get("gpu")->Healthy);
    EXPECT_EQ(reg.All().size(), 1u);
    ASSERT_TRUE(reg.Heartbeat("gpu", 0).ok());
    EXPECT_EQ(reg.Healthy().size(), 1u);
}

TEST(Registry, HealthCheckProbesEveryNode) {
    kw::testing::FakeScript failing;
    failing.status = 500;  // any answer means reachable
    kw::testing::FakeModelServer ollama, lmstudio, broken(failing);
    Registry reg(15s);
    reg.Register(node("ollama", "127.0.0.1:" + std::to_string(ollama.port())));
    Node lm = node("lm");
    lm.APIBase = lmstudio.v1_url();
    lm.Backend = "lmstudio";
    reg.Register(lm);
    reg.Register(node("broken", "127.0.0.1:" + std::to_string(broken.port())));
    reg.Register(node("nowhere"));                // neither base nor address
    reg.Register(node("refused", "127.0.0.1:1"));  // nothing listens there

    reg.HealthCheck(Ctx::background());
    EXPECT_TRUE(reg.Get("ollama")->Healthy);
    EXPECT_TRUE(reg.Get("lm")->Healthy);
    EXPECT_TRUE(reg.Get("broken")->Healthy);
    EXPECT_FALSE(reg.Get("nowhere")->Healthy);
    EXPECT_FALSE(reg.Get("refused")->Healthy);
    EXPECT_EQ(ollama.count("/api/tags"), 1u);
    EXPECT_EQ(lmstudio.count("/v1/models"), 1u);
}

TEST(Registry, NodeRemovedDuringHealthCheckStaysRemoved) {
    kw::testing::FakeScript slow;
    slow.delay = 500ms;
    kw::testing::FakeModelServer server(slow);
    Registry reg(15s);
    reg.Register(node("n1", "127.0.0.1:" + std::to_string(server.port())));
    std::thread check([&] { reg.HealthCheck(Ctx::background()); });
    std::this_thread::sleep_for(100ms);
    reg.Deregister("n1");
    check.join();
    EXPECT_FALSE(reg.Get("n1"));
}

TEST(Registry, SilentNodesEndAtTheProbeTimeout) {
    kw::testing::FakeScript silent;
    silent.delay = 20s;
    kw::testing::FakeModelServer server(silent);
    Registry reg(15s);
    for (int i = 0; i < 20; ++i) reg.Register(node("n" + std::to_string(i), "127.0.0.1:" + std::to_string(server.port())));
    auto start = Clock::now();
    reg.HealthCheck(Ctx::background());
    auto took = Clock::now() - start;
    EXPECT_LT(took, 10s);  // concurrent probes, each bounded; not 20 × 3 s
    EXPECT_EQ(reg.Healthy().size(), 0u);
}

// A worker reporting its model server down stays listed but leaves the rotation, whatever
// its proxy answers to probes, until a heartbeat reports the model server back.
TEST(Registry, ModelServerReportKeepsANodeOutOfRotation) {
    kw::testing::FakeModelServer proxy;
    Registry reg(15s);
    reg.Register(node("w1", "127.0.0.1:" + std::to_string(proxy.port())));
    auto changed = reg.HeartbeatWithModelServer("w1", 0.3, "connection refused");
    ASSERT_TRUE(changed.ok());
    EXPECT_TRUE(*changed);
    reg.Sweep();
    reg.HealthCheck(Ctx::background());
    EXPECT_TRUE(reg.Healthy().empty());
    auto listed = reg.Get("w1");
    EXPECT_FALSE(listed->Healthy);
    EXPECT_EQ(listed->ModelServerError, "connection refused");
    EXPECT_DOUBLE_EQ(listed->Load, 0.3);
    EXPECT_FALSE(*reg.HeartbeatWithModelServer("w1", 0.3, "connection refused"));  // the same news again
    EXPECT_TRUE(*reg.HeartbeatWithModelServer("w1", 0.3, ""));
    EXPECT_EQ(reg.Healthy().size(), 1u);

    Node down = node("w2");
    down.ModelServerError = "no route to host";
    reg.Register(down);  // a worker that starts while its model server is down
    EXPECT_FALSE(reg.Get("w2")->Healthy);
    EXPECT_EQ(reg.HeartbeatWithModelServer("ghost", 0, "").error().message(), "node \"ghost\" not registered");
}

// A node cut off from the network goes offline; when it is heard from again, the probe that
// went out while it was away and fails later must not take it offline once more. A node that
// was live when its probe went out and missed it is marked down, heartbeat or not.
TEST(Registry, ProbeMissesAreJudgedByWhenTheProbeWentOut) {
    kw::testing::SilentListener silent;
    Registry reg(150ms, 400ms);
    reg.Register(node("back", silent.address()));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(reg.Healthy().empty());  // offline before the round starts
    reg.Register(node("one-way", silent.address()));
    std::thread check([&] { reg.HealthCheck(Ctx::background()); });
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(reg.Heartbeat("back", 0).ok());
    ASSERT_TRUE(reg.Heartbeat("one-way", 0).ok());
    check.join();
    EXPECT_TRUE(reg.Get("back")->Healthy);
    EXPECT_FALSE(reg.Get("one-way")->Healthy);

    // A check cut short by its caller (a shutdown) says nothing of the nodes.
    ASSERT_TRUE(reg.Heartbeat("one-way", 0).ok());
    Ctx cut = Ctx::background().with_timeout(50ms);
    reg.HealthCheck(cut);
    EXPECT_TRUE(reg.Get("one-way")->Healthy);
}

TEST(Registry, MarkDownLastsUntilTheNodeIsHeardFrom) {
    kw::testing::FakeModelServer server;
    Registry reg(15s);
    reg.Register(node("n1", "127.0.0.1:" + std::to_string(server.port())));
    reg.MarkDown("n1");
    reg.MarkDown("ghost");  // no error
    EXPECT_TRUE(reg.Healthy().empty());
    ASSERT_TRUE(reg.Heartbeat("n1", 0).ok());
    EXPECT_EQ(reg.Healthy().size(), 1u);
    reg.MarkDown("n1");
    reg.HealthCheck(Ctx::background());  // an answered probe is news too
    EXPECT_EQ(reg.Healthy().size(), 1u);
    EXPECT_GT(reg.Get("n1")->RTTMs, 0);
}

// The dispatcher's candidates: live nodes only, those listing the model when any does,
// cheapest first and in ID order among equals.
TEST(Registry, HealthyForFiltersByModelAndRanksByCost) {
    Registry reg(15s);
    auto with = [](const std::string& id, std::vector<std::string> models, double load) {
        Node n = node(id);
        n.Models = std::move(models);
        n.Load = load;
        return n;
    };
    reg.Register(with("d", {"m"}, 0.5));
    reg.Register(with("b", {"m"}, 0.1));
    reg.Register(with("c", {"m"}, 0.5));
    reg.Register(with("a", {"other"}, 0.0));
    reg.Register(with("e", {"m"}, 0.0));
    reg.MarkDown("e");
    ASSERT_TRUE(reg.HeartbeatWithModelServer("c", 0.5, "connection refused").ok());  // its model server is down
    auto load = [](const Node& n) { return n.Load; };
    auto ids = [](const std::vector<Node>& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n.ID);
        return out;
    };
    EXPECT_EQ(ids(reg.HealthyFor("m", load)), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(ids(reg.HealthyFor("unlisted", load)), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(ids(reg.HealthyFor("", [](const Node&) { return 0.0; })), (std::vector<std::string>{"a", "b", "d"}));
    Registry empty(15s);
    EXPECT_TRUE(empty.HealthyFor("m", load).empty());
}

TEST(ProbeURL, Rules) {
    struct Case {
        const char* api_base;
        const char* address;
        const char* backend;
        const char* url;
    } cases[] = {
        {"", "10.0.0.5:11434", "", "http://10.0.0.5:11434/api/tags"},
        {"", "10.0.0.5:1234", "lmstudio", "http://10.0.0.5:1234/v1/models"},
        {"", "10.0.0.5:8000", "airllm", "http://10.0.0.5:8000/v1/models"},
        {"http://h:1234/v1/", "", "", "http://h:1234/v1/models"},  // /v1 in the base means OpenAI-style
        {"  http://h:11434  ", "", "ollama", "http://h:11434/api/tags"},
        {"http://h:11434/api/tags", "", "ollama", "http://h:11434/api/tags"},
        {"", "https://h.example/x", "", "https://h.example/x/api/tags"},
        {"http://h:9/base", "", "lmstudio", "http://h:9/base/v1/models"},
        {"", "", "ollama", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(node_probe_url(c.api_base, c.address, c.backend), c.url) << c.api_base << c.address;

    config::ProviderConfig p;
    p.backend = "foo";
    EXPECT_EQ(local_backend(p).kind, "ollama");
    EXPECT_EQ(local_backend(p).probe_url, "http://127.0.0.1:11434/api/tags");
    p.backend = "lmstudio";
    p.lmstudio_url = "";
    EXPECT_EQ(local_backend(p).probe_url, "http://127.0.0.1:1234/v1/models");
}

TEST(NodeJson, OmitsEmptyOptionalFields) {
    Node n = node("n1", "127.0.0.1:9");
    n.LastSeen = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    n.Healthy = true;
    n.Load = 0.5;
    EXPECT_EQ(json::encode(to_json(n)),
              "{\"id\":\"n1\",\"address\":\"127.0.0.1:9\",\"models\":[\"a\",\"b\"],\"healthy\":true,"
              "\"last_seen\":\"2026-01-01T00:00:00Z\",\"load\":0.5}\n");
    n.TokensIn = 3;
    n.Backend = "lmstudio";
    EXPECT_NE(json::encode(to_json(n)).find("\"backend\":\"lmstudio\",\"tokens_in\":3}"), std::string::npos);
    n.ModelServerError = "refused";
    n.RTTMs = 1.25;
    EXPECT_NE(json::encode(to_json(n)).find("\"tokens_in\":3,\"model_server_error\":\"refused\",\"rtt_ms\":1.25}"),
              std::string::npos);
    // A worker's report arrives with its registration; the round trip is the coordinator's own.
    auto read = node_from_json(R"({"id":"w","model_server_error":"down","rtt_ms":5})");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->ModelServerError, "down");
    EXPECT_EQ(read->RTTMs, 0);
}

}  // namespace
}  // namespace kw::registry
