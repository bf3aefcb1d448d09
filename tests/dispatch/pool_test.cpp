#include "dispatch/pool.h"

#include <gtest/gtest.h>

#include "support/fake_model_server.h"

namespace kw::dispatch {
namespace {

using namespace std::chrono_literals;
using kw::testing::FakeModelServer;
using kw::testing::FakeScript;

config::RemoteConfig remote_entry(const std::string& name, const FakeModelServer& server, const std::string& model = "gpt-x") {
    config::RemoteConfig rc;
    rc.name = name;
    rc.base_url = server.v1_url();
    rc.api_key = "sk-test-" + name;
    rc.model = model;
    return rc;
}

registry::Node node_at(const FakeModelServer& s, const std::string& id = "n1") {
    registry::Node n;
    n.ID = id;
    n.Address = "127.0.0.1:" + std::to_string(s.port());
    n.Models = {"llama3"};
    return n;
}

struct PoolFixture {
    registry::Registry reg{std::chrono::seconds(15)};
    Dispatcher dis{reg, net::HttpClient(), config::ProviderConfig()};
    Remote remote{config::ProviderConfig()};
    Pool pool{reg, dis, remote, "ollama"};
};

TEST(Pool, ChoosesTheSide) {
    FakeModelServer local, cloud;
    FakeScript cloud_script;
    cloud_script.response = "from the cloud";
    cloud.set_script(cloud_script);

    {
        PoolFixture f;  // nothing at all
        EXPECT_EQ(f.pool.Execute(Ctx::background(), "", "hi", "").error().message(), "no healthy nodes registered");
        f.remote.AddRemote(remote_entry("cloud", cloud));
        auto r = f.pool.Execute(Ctx::background(), "", "hi", "");  // no node, one remote
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->Content, "from the cloud");
        EXPECT_EQ(r->Provider, "cloud");
        EXPECT_EQ(f.pool.Execute(Ctx::background(), "", "hi", "nope").error().message(),
                  "unknown remote provider \"nope\"");
    }
    {
        PoolFixture f;
        f.reg.Register(node_at(local));
        f.remote.AddRemote(remote_entry("cloud", cloud));
        EXPECT_EQ(f.pool.Execute(Ctx::background(), "", "hi", "")->NodeID, "n1");  // a live node wins
        ASSERT_TRUE(f.pool.SetBackend("remote").ok());
        EXPECT_EQ(f.pool.Execute(Ctx::background(), "", "hi", "")->Provider, "cloud");
        EXPECT_EQ(f.pool.Execute(Ctx::background(), "", "hi", "ollama")->NodeID, "n1");  // named local side
        EXPECT_EQ(f.pool.SetBackend("Remote").error().message(),
                  "unknown backend \"Remote\" (use ollama, lmstudio, airllm, or remote)");
        EXPECT_EQ(f.pool.Backend(), "remote");

        std::string streamed;
        auto s = f.pool.ExecuteStream(Ctx::background(), "", "hi", "local", [&](const std::string& p) { streamed += p; });
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(streamed, "Hello from the fake model.");
    }
}

TEST(Pool, HybridEasyPromptStaysLocal) {
    FakeModelServer local, cloud;
    PoolFixture f;
    f.reg.Register(node_at(local));
    f.remote.AddRemote(remote_entry("cloud", cloud));
    std::vector<LegResult> legs;
    auto r = f.pool.ExecuteHybrid(Ctx::background(), "", "hello", &legs);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(legs.size(), 1u);
    EXPECT_EQ(legs[0].Provider, "local");
    EXPECT_EQ(legs[0].NodeID, "n1");
    EXPECT_TRUE(legs[0].OK);
    EXPECT_EQ(cloud.received().size(), 0u);
}

TEST(Pool, HybridRaceFirstAnswerWinsAndTheLoserIsCancelled) {
    FakeScript slow_local;
    slow_local.delay = 10s;
    FakeModelServer local(slow_local), cloud;
    PoolFixture f;
    f.reg.Register(node_at(local));
    f.remote.AddRemote(remote_entry("cloud", cloud));
    std::vector<LegResult> legs;
    auto start = Clock::now();
    auto r = f.pool.ExecuteHybrid(Ctx::background(), "", "implement a parser", &legs);  // hard
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_EQ(legs.size(), 1u);
    EXPECT_EQ(legs[0].Provider, "cloud");
    EXPECT_TRUE(local.wait_for_hangup(3s));  // the local request was called off
}

TEST(Pool, HybridFailedLegFirstThenWinner) {
    FakeScript failing;
    failing.status = 500;
    failing.error_body = "boom";
    FakeScript slowish;
    slowish.delay = 300ms;
    FakeModelServer local(slowish), cloud(failing);
    PoolFixture f;
    f.reg.Register(node_at(local));
    f.remote.AddRemote(remote_entry("cloud", cloud));
    std::vector<LegResult> legs;
    auto r = f.pool.ExecuteHybrid(Ctx::background(), "", "why does this fail", &legs);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(legs.size(), 2u);
    EXPECT_EQ(legs[0].Provider, "remote");
    EXPECT_FALSE(legs[0].OK);
    EXPECT_EQ(legs[0].Error, "cloud returned 500: boom");
    EXPECT_EQ(legs[1].Provider, "local");
    EXPECT_TRUE(legs[1].OK);
}

TEST(Pool, HybridAllLegsFailed) {
    PoolFixture f;
    std::vector<LegResult> legs;
    auto r = f.pool.ExecuteHybrid(Ctx::background(), "", "hello", &legs);
    ASSERT_FALSE(r.ok());
    const std::string msg = r.error().message();
    EXPECT_TRUE(msg == "hybrid: all legs failed (local: no healthy nodes registered; remote: no remote provider configured)" ||
                msg == "hybrid: all legs failed (remote: no remote provider configured; local: no healthy nodes registered)")
        << msg;
    EXPECT_EQ(legs.size(), 2u);
    EXPECT_EQ(json::encode(to_json(legs[0])).find("\"node_id\""), std::string::npos);
}

}  // namespace
}  // namespace kw::dispatch
