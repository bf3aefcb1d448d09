// The node endpoints on a real server inside the process, with fake model servers on
// loopback addresses only.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/node_address.h"
#include "support/api_stack.h"
#include "support/fake_model_server.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using nlohmann::json;

// Parsing runs with exceptions off, so a body that is not JSON comes back as a discarded value.
// Indexing that value by key then throws in the calling test, which is why the raw body is worth
// printing on a failed status check first.
json body_of(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

// The steps share one registry and depend on their order: the restart and model steps need w1
// registered, and the event counts at the end add up what the earlier requests did.
TEST(Nodes, RegisterHeartbeatRestartAndLeave) {
    ApiStack stack;
    int port = stack.port();
    EXPECT_EQ(http(port, "GET", "/v1/nodes").body, "[]\n");
    // The worker claims to be unhealthy and sends a zero last_seen, yet the answer says healthy.
    // The server decides health itself and does not take it from the registration.
    auto reg = http(port, "POST", "/v1/nodes/register", "",
                    R"({"id":"w1","address":"127.0.0.1:9","models":["a","b"],"healthy":false,)"
                    R"("last_seen":"0001-01-01T00:00:00Z","load":0,"capabilities":["llm_inference"],"backend":"ollama"})");
    ASSERT_EQ(reg.status, 201) << reg.body;
    EXPECT_EQ(body_of(reg)["healthy"], true);
    EXPECT_EQ(http(port, "POST", "/v1/nodes/register", "", "{\"id\":").status, 400);

    // 204 means the heartbeat was taken and no command is waiting for the node.
    EXPECT_EQ(http(port, "POST", "/v1/nodes/heartbeat", "", R"({"id":"w1","load":0.3})").status, 204);
    auto unknown = http(port, "POST", "/v1/nodes/heartbeat", "", R"({"id":"ghost","load":0})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "node \"ghost\" not registered\n");

    // The restart is only queued, hence 202. The next heartbeat of w1 collects it with a 200 and a
    // body, and the one after that is back to 204, so a command is handed out once.
    auto restart = http(port, "POST", "/v1/nodes/w1/restart");
    EXPECT_EQ(restart.status, 202);
    EXPECT_EQ(restart.body, R"({"message":"restart queued; will apply on next heartbeat","node_id":"w1","status":"ok"})" "\n");
    auto cmd = http(port, "POST", "/v1/nodes/heartbeat", "", R"({"id":"w1","load":0})");
    EXPECT_EQ(cmd.status, 200);
    EXPECT_EQ(cmd.body, "{\"command\":\"restart\"}\n");
    EXPECT_EQ(http(port, "POST", "/v1/nodes/heartbeat", "", R"({"id":"w1","load":0})").status, 204);

    // Choosing a model moves it to the front and keeps the others: ["a","b"] becomes ["b","a"].
    auto swap = http(port, "POST", "/v1/nodes/w1/model", "", R"({"model":"b"})");
    EXPECT_EQ(swap.body, R"({"model":"b","models":["b","a"],"status":"ok"})" "\n");
    EXPECT_EQ(http(port, "GET", "/v1/nodes/w1/models").body, R"({"models":["b","a"],"node_id":"w1"})" "\n");
    EXPECT_EQ(http(port, "GET", "/v1/nodes/nope/models").status, 404);
    EXPECT_EQ(http(port, "POST", "/v1/nodes/nope/model", "", R"({"model":"b"})").status, 404);

    EXPECT_EQ(http(port, "DELETE", "/v1/nodes/w1").status, 204);
    // Removing a node that is already gone succeeds too. It still records an event, which is why
    // two node_deregister entries are expected below.
    EXPECT_EQ(http(port, "DELETE", "/v1/nodes/w1").status, 204);
    EXPECT_EQ(http(port, "GET", "/v1/nodes").body, "[]\n");

    std::multiset<std::string> kinds;
    auto events = stack.db->Recent(Ctx::background(), 20);
    for (const auto& e : *events) kinds.insert(e.kind);
    EXPECT_EQ(kinds.count("node_register"), 1u);
    EXPECT_EQ(kinds.count("node_restart_requested"), 1u);
    EXPECT_EQ(kinds.count("node_deregister"), 2u);

    // A worker is not reachable over the node channel.
    auto dispatched = http(port, "POST", "/v1/nodes/w1/dispatch", "", R"({"code":"1+1"})");
    // w1 was removed above, but the answer is about the missing websocket and not a 404: dispatch
    // looks for an open channel, and no node opened one in this test.
    EXPECT_EQ(dispatched.status, 502);
    EXPECT_EQ(dispatched.body, "node \"w1\" is not connected via websocket\n");
    EXPECT_EQ(http(port, "GET", "/api/ws/nodes").body, "{\"nodes\":[]}\n");
}

TEST(Nodes, AttachByAddress) {
    FakeModelServer fake;
    config::Config cfg;
    cfg.port = 8080;
    ApiStack stack(cfg);
    int port = stack.port();
    std::string fake_addr = "127.0.0.1:" + std::to_string(fake.port());
    auto attach = [&](const std::string& body) { return http(port, "POST", "/api/nodes/attach", "", body); };

    auto ok = attach(R"({"address":" http://)" + fake_addr + R"(/v1/anything "})");
    ASSERT_EQ(ok.status, 201) << ok.body;
    auto node = body_of(ok);
    EXPECT_EQ(node["id"], "manual-127.0.0.1-" + std::to_string(fake.port()));
    EXPECT_EQ(node["address"], fake_addr);
    EXPECT_EQ(node["backend"], "ollama");
    EXPECT_EQ(node["api_base"], "http://" + fake_addr);
    EXPECT_EQ(node["models"], json::array({"llama3:8b"}));
    EXPECT_EQ(attach(R"({"address":")" + fake_addr + R"("})").status, 201);  // the same node again replaces it

    struct Case {
        std::string address;
        int status;
        std::string message_start;
    } cases[] = {
        {"", 400, "address required (host:port, e.g. 192.168.1.42:1234)"},
        {"192.168.1.42", 400, "expected host:port (e.g. 192.168.1.42:1234), got \"192.168.1.42\""},
        {"127.0.0.2:abc", 400, "invalid port \"abc\""},
        {"127.0.0.1:8080", 400, "127.0.0.1:8080 is kilnworth's own coordinator"},
        {"127.0.0.1:1", 409, "a node at 127.0.0.1 is already registered as"},
        {"127.0.0.3:1", 502, "could not reach an Ollama"},
    };
    for (const auto& c : cases) {
        auto r = attach(json({{"address", c.address}}).dump());
        EXPECT_EQ(r.status, c.status) << c.address;
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message may vary.
        EXPECT_EQ(r.body.rfind(c.message_start, 0), 0u) << c.address << ": " << r.body;
    }
}

TEST(Nodes, DiscoveryScansOnlyTheConfiguredNetwork) {
    // Model servers on their usual ports, on loopback addresses of their own.
    FakeModelServer ollama({}, "127.0.0.5:11434");
    FakeModelServer lmstudio({}, "127.0.0.6:1234");
    // This server does answer, so its absence from the candidates must come from the registered
    // node and not from a silent port.
    FakeModelServer taken({}, "127.0.0.7:11434");
    config::Config cfg;
    cfg.discovery_subnet = "127.0.0";
    ApiStack stack(cfg);
    stack.add_node("known", 11434);
    stack.reg.Register([] {
        registry::Node n;
        n.ID = "known-7";
        n.Address = "127.0.0.7:11434";
        return n;
    }());
    auto r = http(stack.port(), "POST", "/api/nodes/discover");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = body_of(r);
    EXPECT_EQ(j["subnet"], "127.0.0.0/24");
    std::set<std::string> found;
    // Checking for members instead of the full list keeps the test independent of other model
    // servers that answer in the scanned range.
    for (const auto& c : j["candidates"]) found.insert(c["address"].get<std::string>() + " " + c["backend"].get<std::string>());
    EXPECT_TRUE(found.count("127.0.0.5:11434 ollama")) << r.body;
    EXPECT_TRUE(found.count("127.0.0.6:1234 lmstudio")) << r.body;
    EXPECT_FALSE(found.count("127.0.0.7:11434 ollama"));  // that host already has a node
}

TEST(NodeAddress, Parsing) {
    // The brackets belong to the written form of an IPv6 address, not to the host, so host drops
    // them and normal puts them back before the port.
    auto hp = api::splitHostPort("https://[::1]:1234/v1");
    ASSERT_TRUE(hp.ok());
    EXPECT_EQ(hp->host, "::1");
    EXPECT_EQ(hp->normal, "[::1]:1234");
    EXPECT_EQ(api::hostOnly("http://10.0.0.2:11434/api"), "10.0.0.2");
    EXPECT_EQ(api::hostOnly("gpu-box"), "gpu-box");
    // Stray brackets are refused, as Go's SplitHostPort does: accepted, "[[x]:34" became a
    // host "[[x" written back as "[[x:34", which no later read of the address accepts.
    for (const char* typed : {"[[x]:34", "[[[[]:34", "a]:34", "[::1]:3]4", "x[y:1"})
        EXPECT_FALSE(api::splitHostPort(typed).ok()) << typed;
    EXPECT_TRUE(api::isOwnCoordinator("localhost", 8080, 8080));
    // Another loopback address with the coordinator's port still means this process, while the
    // same machine with port 8081 does not.
    EXPECT_TRUE(api::isOwnCoordinator("127.0.0.9", 8080, 8080));
    EXPECT_FALSE(api::isOwnCoordinator("devbox", 8080, 8080));  // names other than localhost never match
    EXPECT_FALSE(api::isOwnCoordinator("127.0.0.1", 8081, 8080));
}

}  // namespace
}  // namespace kw::testing
