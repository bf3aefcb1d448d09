#include "dispatch/remote.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/gotext.h"
#include "support/fake_model_server.h"

namespace kw::dispatch {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

constexpr const char* kKey = "sk-test-0123456789abcdef";

config::RemoteConfig remote(std::string name, std::string tier = "", std::string key = kKey) {
    config::RemoteConfig rc;
    rc.name = std::move(name);
    rc.base_url = "http://127.0.0.1:9/v1";
    rc.api_key = std::move(key);
    rc.model = "m-default";
    rc.tier = std::move(tier);
    return rc;
}

system_clock::time_point at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

TEST(RemoteDefault, TierRuleSkipsExpiredAndAChosenDefaultStandsEvenExpired) {
    auto expired = remote("C", "free");
    // Late evening in New York is already the next day in UTC; the message must show UTC.
    expired.expires_at = at("2024-03-05T23:30:00-05:00");
    config::ProviderConfig cfg;
    cfg.remotes = {remote("B", "free"), remote("A", "paid"), expired};
    Remote r(cfg);
    EXPECT_EQ(r.Default(), "B");

    r.SetDefault("C");
    EXPECT_EQ(r.Default(), "C");
    auto res = r.Invoke(Ctx::background(), "", "", "hi");
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(),
              "remote provider \"C\": key expired on 2024-03-06 — add a new key or update its expiry in Settings");

    r.RemoveRemote("C");
    EXPECT_EQ(r.Default(), "B");
    r.AddRemote(expired);  // back again, but no longer the chosen default
    EXPECT_EQ(r.Default(), "B");
    r.SetDefault("nobody");
    EXPECT_EQ(r.Default(), "B");
}

TEST(RemoteDefault, RanksFreeCappedPaidOtherThenName) {
    config::ProviderConfig cfg;
    cfg.remotes = {remote("e", "enterprise"), remote("p", "paid"), remote("c2", "capped"), remote("c1", "capped"),
                   remote("n"), remote("f", "free")};
    Remote r(cfg);
    std::vector<std::string> order;
    for (std::string d = r.Default(); !d.empty(); d = r.Default()) {
        order.push_back(d);
        r.RemoveRemote(d);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"f", "c1", "c2", "p", "e", "n"}));
    EXPECT_FALSE(r.HasAny());
    EXPECT_EQ(r.Invoke(Ctx::background(), "", "", "hi").error().message(), "no remote provider configured");
}

TEST(RemoteSet, ConstructionSkipsNamelessAndLaterRecordsReplaceEarlier) {
    config::ProviderConfig cfg;
    auto first = remote("x"), second = remote("x");
    second.model = "m-second";
    cfg.remotes = {first, remote(""), second, remote("a")};
    cfg.remote_default = "a";
    Remote r(cfg);
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"a", "x"}));
    EXPECT_EQ(r.Default(), "a");
    EXPECT_EQ(r.Describe()[1].Model, "m-second");
    EXPECT_EQ(r.Invoke(Ctx::background(), "ghost", "", "hi").error().message(), "unknown remote provider \"ghost\"");
}

TEST(RemoteSet, KeyComesFromTheEnvironmentOnlyWhenAdded) {
    const char* var = "KW_REMOTE_TEST_KEY_VAR";
    ::unsetenv(var);
    Remote r(config::ProviderConfig{});
    auto env_only = remote("env", "", "");
    env_only.api_key_env = var;
    r.AddRemote(env_only);
    EXPECT_FALSE(r.Describe()[0].HasKey);
    EXPECT_EQ(r.Invoke(Ctx::background(), "env", "", "hi").error().message(),
              "remote provider \"env\": env var KW_REMOTE_TEST_KEY_VAR is unset");

    ::setenv(var, "sk-from-env-0123456789", 1);
    EXPECT_EQ(r.Credentials("env").key, "");  // not seen until the entry is added again
    r.AddRemote(env_only);
    ::unsetenv(var);
    EXPECT_EQ(r.Credentials("env").key, "sk-from-env-0123456789");

    auto both = env_only;
    both.api_key = "sk-written-out-0123456789";
    r.AddRemote(both);
    EXPECT_EQ(r.Credentials("env").key, "sk-written-out-0123456789");
    EXPECT_FALSE(r.Credentials("nobody").found);
}

TEST(RemoteSet, SetActiveInProviderSwitchesOnlyItsGroup) {
    auto mk = [](std::string name, std::string provider, bool active) {
        auto rc = remote(std::move(name));
        rc.provider = std::move(provider);
        rc.active = active;
        return rc;
    };
    config::ProviderConfig cfg;
    cfg.remotes = {mk("oa1", "openai", false), mk("oa2", "openai", true), mk("oa3", "openai", true),
                   mk("gr", "groq", true), mk("solo", "", true), mk("solo2", "", false)};
    Remote r(cfg);
    auto active = [&] {
        std::string s;
        for (const auto& p : r.Describe()) s += p.Name + (p.Active ? "+ " : "- ");
        return s;
    };

    ASSERT_TRUE(r.SetActiveInProvider("oa1").ok());
    EXPECT_EQ(active(), "gr+ oa1+ oa2- oa3- solo+ solo2- ");
    ASSERT_TRUE(r.SetActiveInProvider("solo2").ok());  // no group: nobody else changes
    EXPECT_EQ(active(), "gr+ oa1+ oa2- oa3- solo+ solo2+ ");

    EXPECT_EQ(r.SetActiveInProvider("nope").error().message(), "unknown remote provider \"nope\"");
    EXPECT_EQ(r.SetModel("nope", "m").error().message(), "unknown remote provider \"nope\"");
}

TEST(RemoteInvoke, SendsTheKeyAndFallsBackToTheEntryModel) {
    kw::testing::FakeScript script;
    script.require_key = kKey;
    script.response = "pong";
    kw::testing::FakeModelServer server(script);
    auto rc = remote("hosted");
    rc.base_url = server.v1_url() + "/";
    Remote r(config::ProviderConfig{});
    r.AddRemote(rc);

    auto res = r.Invoke(Ctx::background(), "hosted", "", "hi");
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->Content, "pong");
    EXPECT_EQ(res->Model, "m-default");
    EXPECT_EQ(res->Provider, "hosted");
    EXPECT_EQ(res->NodeID, "hosted");
    EXPECT_EQ(res->PromptTokens, script.prompt_tokens);
    EXPECT_EQ(res->CompletionTokens, script.completion_tokens);
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/v1/chat/completions");
    EXPECT_EQ(got[0].headers.get("Authorization"), std::string("Bearer ") + kKey);

    std::string streamed;
    auto s = r.InvokeStream(Ctx::background(), "", "asked-for", "hi", [&](const std::string& p) { streamed += p; });
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(streamed, "pong");
    EXPECT_EQ(s->Model, "asked-for");
    EXPECT_NE(server.received().back().body.find("\"model\":\"asked-for\""), std::string::npos);

    ASSERT_TRUE(r.SetModel("hosted", "").ok());
    EXPECT_EQ(r.Invoke(Ctx::background(), "hosted", "", "hi").error().message(),
              "remote provider \"hosted\" has no model configured — set one in Settings → Inference Source → "
              "External API keys (the Model field was left blank when the key was added)");
    EXPECT_EQ(server.received().size(), 2u);  // refused before any request went out
}

// Some providers echo the key they were sent in their error bodies.
TEST(RemoteInvoke, KeyNeverShowsInErrorsOrDescriptions) {
    kw::testing::FakeScript script;
    script.status = 500;
    script.error_body = std::string("{\"error\":\"bad key ") + kKey + "\"}";
    kw::testing::FakeModelServer server(script);
    auto rc = remote("hosted");
    rc.base_url = server.v1_url();
    Remote r(config::ProviderConfig{});
    r.AddRemote(rc);

    auto plain = r.Invoke(Ctx::background(), "hosted", "", "hi");
    auto streamed = r.InvokeStream(Ctx::background(), "hosted", "", "hi", [](const std::string&) {});
    auto verified = r.VerifyByName(Ctx::background(), "hosted");
    ASSERT_FALSE(plain.ok());
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(plain.error().message(), "hosted returned 500: {\"error\":\"bad key [redacted]\"}");
    for (const std::string& text : {plain.error().message(), streamed.error().message(), verified.message})
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;

    for (const auto& p : r.Describe()) EXPECT_EQ(json::encode(to_json(p)).find(kKey), std::string::npos);
}

TEST(RemoteDescribe, SortedWithDefaultFlagAndGoFieldRules) {
    auto full = remote("b-full", "free");
    full.provider = "openai";
    full.key_label = "work";
    full.active = true;
    full.added_at = at("2025-01-02T03:04:05Z");
    full.expires_at = at("2020-01-01T00:00:00Z");
    auto bare = remote("a-bare", "", "");
    bare.model = "";
    auto later = remote("c-later", "", "");
    later.expires_at = system_clock::now() + hours(24);
    config::ProviderConfig cfg;
    cfg.remotes = {later, full, bare};
    cfg.remote_default = "b-full";
    Remote r(cfg);

    std::string out;
    for (const auto& p : r.Describe()) out += json::encode(to_json(p));
    std::string later_expiry = format_rfc3339(*later.expires_at);
    EXPECT_EQ(out,
              "{\"name\":\"a-bare\",\"model\":\"\",\"has_key\":false,\"default\":false,\"active\":false,"
              "\"added_at\":\"0001-01-01T00:00:00Z\",\"expired\":false}\n"
              "{\"name\":\"b-full\",\"provider\":\"openai\",\"key_label\":\"work\",\"model\":\"m-default\","
              "\"has_key\":true,\"default\":true,\"active\":true,\"added_at\":\"2025-01-02T03:04:05Z\","
              "\"expires_at\":\"2020-01-01T00:00:00Z\",\"expired\":true,\"tier\":\"free\"}\n"
              "{\"name\":\"c-later\",\"model\":\"m-default\",\"has_key\":false,\"default\":false,\"active\":false,"
              "\"added_at\":\"0001-01-01T00:00:00Z\",\"expires_at\":\"" +
                  later_expiry + "\",\"expired\":false}\n");
}

}  // namespace
}  // namespace kw::dispatch
