#include <gtest/gtest.h>

#include "dispatch/remote.h"
#include "support/fake_model_server.h"

namespace kw::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "sk-verify-0123456789abcdef";

TEST(VerifyOpenAICompat, StatusTable) {
    kw::testing::FakeModelServer server;
    struct Case {
        std::string model;  // empty: judged by the model list
        int status;
        std::string body;
        bool ok;
        std::string message;
    };
    const std::string accepted = "key accepted (verified with a live 1-token completion)";
    const std::string rejected = ") — it may have been revoked or deleted on the provider's side";
    const std::string hint = ") — check that model \"m\" is valid for this provider: ";
    const std::vector<Case> cases = {
        {"m", 200, "", true, accepted},
        {"m", 201, "{}", true, accepted},
        {"m", 400, "  {\"error\":\"no such model\"}\n", true,
         "key accepted, but the test request was rejected (status 400" + hint + "{\"error\":\"no such model\"}"},
        {"m", 404, "", true, "key accepted, but the test request was rejected (status 404" + hint + "(empty response body)"},
        {"m", 401, "{}", false, "key rejected (status 401" + rejected},
        {"m", 403, "{}", false, "key rejected (status 403" + rejected},
        {"m", 402, "{}", false, "key is recognized, but the account has no credits (status 402)"},
        {"m", 429, "{}", true, "key accepted, but rate-limited right now (status 429)"},
        {"m", 500, std::string(600, 'x'), false, "unexpected status 500: " + std::string(512, 'x')},
        {"m", 503, " \n\t ", false, "unexpected status 503: (empty response body)"},
        {"", 401, "{}", false, "reachable, but key rejected (status 401)"},
        {"", 403, "{}", false, "reachable, but key rejected (status 403)"},
        {"", 201, "{}", false, "unexpected status 201"},
        {"", 500, "boom", false, "unexpected status 500"},
    };
    for (const auto& c : cases) {
        kw::testing::FakeScript script;
        script.error_body = c.body;
        script.path_status = {{c.model.empty() ? "/v1/models" : "/v1/chat/completions", c.status}};
        server.set_script(script);
        auto v = VerifyOpenAICompat(Ctx::background(), nullptr, server.v1_url(), kKey, c.model);
        EXPECT_EQ(v.ok, c.ok) << c.model << " " << c.status;
        EXPECT_EQ(v.message, c.message) << c.model << " " << c.status;
    }
}

TEST(VerifyOpenAICompat, ChatPingRequest) {
    kw::testing::FakeModelServer server;
    for (const std::string& base : {server.v1_url() + "/", server.v1_url() + "/chat/completions"}) {
        server.clear();
        ASSERT_TRUE(VerifyOpenAICompat(Ctx::background(), nullptr, base, kKey, "m").ok) << base;
        auto got = server.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].path, "/v1/chat/completions");
        EXPECT_EQ(got[0].headers.get("Content-Type"), "application/json");
        EXPECT_EQ(got[0].headers.get("Authorization"), std::string("Bearer ") + kKey);
        EXPECT_EQ(got[0].body, R"({"model":"m","messages":[{"role":"user","content":"ping"}],"max_tokens":1})");
    }
}

// An open model list says nothing about the key; only a server that refuses a made-up key
// proves that its 200 for the real one meant something.
TEST(VerifyOpenAICompat, ModelListIsTrustedOnlyWhenItRefusesADummyKey) {
    kw::testing::FakeScript checks;
    checks.require_key = kKey;
    kw::testing::FakeModelServer server(checks);

    std::vector<std::string> dummies;
    for (int i = 0; i < 2; ++i) {
        server.clear();
        auto v = VerifyOpenAICompat(Ctx::background(), nullptr, server.v1_url() + "/models/", kKey, "");
        EXPECT_TRUE(v.ok);
        EXPECT_EQ(v.message, "reachable, key accepted");
        auto got = server.received();
        ASSERT_EQ(got.size(), 2u);
        for (const auto& g : got) EXPECT_EQ(g.method + " " + g.path, "GET /v1/models");
        EXPECT_EQ(got[0].headers.get("Authorization"), std::string("Bearer ") + kKey);
        EXPECT_NE(got[1].headers.get("Authorization"), got[0].headers.get("Authorization"));
        dummies.push_back(got[1].headers.get("Authorization"));
    }
    EXPECT_EQ(dummies[0], dummies[1]);

    server.clear();
    auto wrong = VerifyOpenAICompat(Ctx::background(), nullptr, server.v1_url(), "sk-wrong-0123456789", "");
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.message, "reachable, but key rejected (status 401)");
    EXPECT_EQ(server.received().size(), 1u);

    server.set_script(kw::testing::FakeScript{});
    auto open = VerifyOpenAICompat(Ctx::background(), nullptr, server.v1_url(), kKey, "");
    EXPECT_FALSE(open.ok);
    EXPECT_EQ(open.message,
              "this provider's /models endpoint does not check API keys, so the key cannot be verified this way — "
              "set a Model and verify again for a real check");
}

// A slow model must not be reported as a bad key; a server that is not there is a plain error.
TEST(VerifyOpenAICompat, TimeOutIsUnconfirmedNotRejected) {
    kw::testing::FakeScript slow;
    slow.delay = 20s;
    kw::testing::FakeModelServer server(slow);
    auto message = [](const std::string& bound) {
        return "couldn't confirm — the model didn't respond within " + bound +
               "; this does not necessarily mean the key is invalid (a slow or cold-starting model can cause this, "
               "especially reasoning models) — try again or verify with a faster model";
    };

    auto start = Clock::now();
    auto own_bound = VerifyOpenAICompat(Ctx::background(), nullptr, server.v1_url(), kKey, "m", 300ms);
    EXPECT_FALSE(own_bound.ok);
    EXPECT_EQ(own_bound.message, message("300ms"));

    // The caller's deadline ends the check too; the message still names the check's own bound.
    net::HttpClient unbounded;
    auto callers = VerifyOpenAICompat(Ctx::background().with_timeout(300ms), &unbounded, server.v1_url(), kKey, "m");
    EXPECT_FALSE(callers.ok);
    EXPECT_EQ(callers.message, message("8s"));
    EXPECT_LT(Clock::now() - start, 5s);

    std::string gone_url;
    {
        kw::testing::FakeModelServer gone;
        gone_url = gone.v1_url();
    }
    auto refused = VerifyOpenAICompat(Ctx::background(), nullptr, gone_url, kKey, "m");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.message.starts_with("Post \"" + gone_url + "/chat/completions\": ")) << refused.message;
}

TEST(VerifyByName, LooksUpTheEntryAndItsKey) {
    kw::testing::FakeScript checks;
    checks.require_key = kKey;
    kw::testing::FakeModelServer server(checks);
    auto mk = [&](std::string name, std::string model, std::string key) {
        config::RemoteConfig rc;
        rc.name = std::move(name);
        rc.base_url = server.v1_url();
        rc.model = std::move(model);
        rc.api_key = std::move(key);
        rc.api_key_env = "KW_VERIFY_TEST_UNSET_VAR";
        return rc;
    };
    config::ProviderConfig cfg;
    cfg.remotes = {mk("chat", "m", kKey), mk("list", "", kKey), mk("keyless", "m", "")};
    Remote r(cfg);

    struct Case {
        std::string name;
        bool ok;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"chat", true, "key accepted (verified with a live 1-token completion)"},
             {"list", true, "reachable, key accepted"},
             {"keyless", false, "no API key resolved for this entry"},
             {"ghost", false, "unknown provider"},
         }) {
        auto v = r.VerifyByName(Ctx::background(), c.name);
        EXPECT_EQ(v.ok, c.ok) << c.name;
        EXPECT_EQ(v.message, c.message) << c.name;
    }
}

}  // namespace
}  // namespace kw::dispatch
