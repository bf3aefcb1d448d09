// The provider endpoints on a real server inside the process, with two fake
// OpenAI-compatible providers that demand their own keys.

#include <sys/stat.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "config/config.h"
#include "support/api_stack.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The two keys differ so that each fake provider refuses the other's, and they are long enough
// that finding one in an answer or a log cannot be chance.
constexpr const char* kKeyA = "sk-alpha-0123456789abcdef";
constexpr const char* kKeyB = "sk-bravo-fedcba9876543210";

// Text that is not JSON becomes a discarded value, and a comparison with an expected object then
// fails.
json body_of(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

// Without a body argument an empty JSON object is sent, also with GET and DELETE.
RawResponse send(int port, const std::string& method, const std::string& path, const json& body = json::object()) {
    return http(port, method, path, "Content-Type: application/json\r\n", body.dump());
}

// The model list is out of order and holds an empty name on purpose: the model list endpoint is
// expected to answer with "alpha" and "zeta" only, sorted.
FakeScript keyed(const std::string& key) {
    FakeScript s;
    s.require_key = key;
    s.models = {"zeta", "alpha", ""};
    return s;
}

// Returns the permission bits without the file type, or -1 when stat fails. One test relies on -1
// to show that no file was written.
int file_mode(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_mode & 0777;
}

// The secrets file as the program reads it back, checked to be owner-only.
config::Secrets stored(const ApiStack& stack) {
    // EXPECT is used because the fatal ASSERT macros cannot appear in a function that returns a
    // value. An unreadable file is reported and then yields an empty Secrets, so a caller that
    // follows the pointer from find must first know that the entry exists.
    EXPECT_EQ(file_mode(stack.cfg.secrets_file), 0600);
    auto s = config::LoadSecrets(stack.cfg.secrets_file);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : config::Secrets{};
}

// The result points into s and is valid only as long as s lives. Passing the temporary from stored
// works within a single statement, but the pointer must not be kept.
const config::RemoteConfig* find(const config::Secrets& s, const std::string& name) {
    for (const auto& r : s.remotes)
        if (r.name == name) return &r;
    return nullptr;
}

// Empty provider and model names ask for the current default, so this shows which provider the
// running set really uses. A failure comes back as its message and shows up in the comparison.
std::string answer_of(ApiStack& stack) {
    auto r = stack.remote->Invoke(Ctx::background(), "", "", "hi");
    return r ? r->Provider + "/" + r->Model : r.error().message();
}

TEST(Providers, AddActivateRemodelDelete) {
    FakeModelServer a(keyed(kKeyA)), b(keyed(kKeyB));
    config::Config cfg;
    config::RemoteConfig declared;
    declared.name = "declared";
    declared.base_url = b.v1_url();
    declared.api_key = kKeyB;
    declared.model = "m0";
    // This provider comes from the configuration, not from the secrets file, so the sizes of the
    // stored list below do not include it.
    cfg.provider.remotes = {declared};
    cfg.ui.default_provider = "declared";
    cfg.ui.default_model = "m0";
    // Capturing starts before the stack is built so that startup messages are searched for keys as
    // well.
    LogCapture logs;
    ApiStack stack(cfg);
    int port = stack.port();
    std::string answers;  // every body, searched for keys at the end
    // Requests made through this wrapper add their body to the text searched at the end; a new
    // step that calls send directly would escape that search.
    auto call = [&](const std::string& method, const std::string& path, const json& body = json::object()) {
        auto r = send(port, method, path, body);
        answers += r.body;
        return r;
    };

    // The first key of a service is active and the default; its name carries the key label.
    auto first = call("POST", "/api/providers",
                      {{"provider", "acme"}, {"base_url", a.v1_url()}, {"model", "m1"}, {"api_key", std::string(" ") + kKeyA + "\n"},
                       {"tier", " Free "}});
    ASSERT_EQ(first.status, 201) << first.body;
    json f = body_of(first);
    // The label is not known beforehand, so it is read from the answer and used to build the
    // expected name: label 4821 would give acme-4821.
    std::string label = f["key_label"];
    EXPECT_TRUE(std::regex_match(label, std::regex("[0-9]{4}")));
    std::string first_name = "acme-" + label;
    // Comparing the whole object also proves that no other field, such as the key, is sent back.
    EXPECT_EQ(f, json({{"active", true}, {"key_label", label}, {"name", first_name}, {"persisted", true},
                       {"provider", "acme"}, {"status", "ok"}}));
    auto s = stored(stack);
    ASSERT_NE(find(s, first_name), nullptr);
    EXPECT_EQ(find(s, first_name)->api_key, kKeyA);  // stored trimmed
    // The tier was sent as " Free " and is stored trimmed and in lower case.
    EXPECT_EQ(find(s, first_name)->tier, "free");
    EXPECT_EQ(s.default_name, first_name);
    // The configuration named "declared" as default, but the newly added provider answers now: the
    // running set follows the change without a restart.
    EXPECT_EQ(answer_of(stack), first_name + "/m1");

    // A second key of the same service is kept but inactive; the default stays.
    auto second = call("POST", "/api/providers",
                       {{"name", "acme-b"}, {"provider", "acme"}, {"base_url", b.v1_url()}, {"model", "m2"}, {"api_key", kKeyB}});
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_EQ(body_of(second)["active"], false);
    s = stored(stack);
    // Two entries, because the provider from the configuration is not copied into the secrets
    // file.
    EXPECT_EQ(s.remotes.size(), 2u);
    EXPECT_EQ(s.default_name, first_name);
    EXPECT_FALSE(find(s, "acme-b")->active);

    auto listed = body_of(call("GET", "/api/providers"));
    EXPECT_EQ(listed["remote_default"], first_name);
    EXPECT_EQ(listed["local"], json({"local", "ollama", "lmstudio"}));
    // Stored providers come first, in the order they were added, then the configured one. The
    // index 2 used with Describe below depends on this order.
    EXPECT_EQ(listed["remotes"], json({first_name, "acme-b", "declared"}));
    EXPECT_EQ(listed["providers"][1]["has_key"], true);

    // Activating moves the service's active flag and the default, in the set and the file.
    auto act = call("POST", "/api/providers/acme-b/activate");
    EXPECT_EQ(act.body, "{\"name\":\"acme-b\",\"status\":\"ok\"}\n");
    s = stored(stack);
    // The flags are checked as a pair because a service has one active key: switching one on must
    // switch the other off.
    EXPECT_TRUE(find(s, "acme-b")->active);
    EXPECT_FALSE(find(s, first_name)->active);
    EXPECT_EQ(s.default_name, "acme-b");
    // The file alone would not prove the switch; a real call shows that the running set changed
    // too.
    EXPECT_EQ(answer_of(stack), "acme-b/m2");
    EXPECT_EQ(call("POST", "/api/providers/nope/activate").status, 404);

    auto remodel = call("POST", "/api/providers/acme-b/model", {{"model", " m3 "}});
    EXPECT_EQ(remodel.body, "{\"model\":\"m3\",\"name\":\"acme-b\",\"status\":\"ok\"}\n");
    // The new name was sent with spaces around it and is stored without them.
    EXPECT_EQ(find(stored(stack), "acme-b")->model, "m3");
    EXPECT_EQ(answer_of(stack), "acme-b/m3");
    // A provider from the configuration file changes for this run only.
    auto cfg_only = call("POST", "/api/providers/declared/model", {{"model", "m9"}});
    // The status reports that the change could not be saved, since the secrets file has no such
    // entry. The running set has the new model all the same, as the next check shows.
    EXPECT_EQ(cfg_only.status, 500);
    EXPECT_EQ(cfg_only.body, "provider \"declared\" not found in secrets\n");
    EXPECT_EQ(stack.remote->Describe()[2].Model, "m9");
    // A name of spaces is trimmed to nothing and refused like a missing one.
    EXPECT_EQ(call("POST", "/api/providers/acme-b/model", {{"model", " "}}).body, "model is required\n");

    // Deleting drops the provider from the set, the secrets file and the configuration file.
    EXPECT_EQ(call("DELETE", "/api/providers/acme-b").body, "{\"name\":\"acme-b\",\"status\":\"ok\"}\n");
    s = stored(stack);
    EXPECT_EQ(find(s, "acme-b"), nullptr);
    // Deleting the default provider leaves no default; the remaining acme key is not promoted.
    EXPECT_EQ(s.default_name, "");
    EXPECT_FALSE(stack.remote->Has("acme-b"));
    EXPECT_EQ(call("DELETE", "/api/providers/declared").status, 200);
    // The configuration is read again from disk, because the copy held by the test does not show
    // what the server saved.
    auto saved_cfg = config::Load(stack.cfg.Path);
    ASSERT_TRUE(saved_cfg.ok());
    EXPECT_TRUE(saved_cfg->provider.remotes.empty());
    // The default provider and model pointed at the deleted entry, so both are cleared with it.
    EXPECT_EQ(saved_cfg->ui.default_provider, "");
    EXPECT_EQ(saved_cfg->ui.default_model, "");
    // Deleting an unknown name succeeds and changes nothing: the first acme key is still the one
    // stored entry.
    EXPECT_EQ(call("DELETE", "/api/providers/never-there").status, 200);
    EXPECT_EQ(stored(stack).remotes.size(), 1u);

    std::string events = call("GET", "/v1/events").body;
    for (const char* kind : {"provider_added", "provider_model_changed", "provider_deleted"})
        EXPECT_NE(events.find(kind), std::string::npos) << kind;
    // Provider events carry the provider's name in the Model field.
    EXPECT_NE(events.find("\"Model\":\"acme-b\""), std::string::npos);

    // The keys went to the providers and the secrets file only.
    auto config_text = read_file(stack.cfg.Path);
    ASSERT_TRUE(config_text.ok());
    for (const char* key : {kKeyA, kKeyB}) {
        EXPECT_EQ(answers.find(key), std::string::npos) << key;
        EXPECT_EQ(logs.text().find(key), std::string::npos) << key;
        EXPECT_EQ(config_text->find(key), std::string::npos) << key;
    }
}

TEST(Providers, AddRefusesBadRequests) {
    ApiStack stack;
    // This request is valid as it stands, so a refusal below can only come from the one field a
    // case changes.
    const json base = {{"provider", "acme"}, {"base_url", "http://127.0.0.1:1/v1"}, {"model", "m"}, {"api_key", "k"}};
    // The change is laid over a copy, so no case affects the next.
    auto with = [&](json change) {
        json b = base;
        for (auto& [k, v] : change.items()) b[k] = v;
        return b;
    };
    struct Case {
        json body;
        std::string error;
    };
    // The date 2031-02-30 has the right form but names a day that does not exist, so checking the
    // pattern alone would let it through. The numeric key is refused earlier, while the body is
    // decoded, and so gets the decoder's wording.
    const std::vector<Case> cases = {
        {with({{"api_key", "  "}}), "base_url and api_key are required"},
        {with({{"base_url", ""}}), "base_url and api_key are required"},
        {with({{"model", " "}}), "model is required (pick a preset in the UI for a default, or specify one explicitly)"},
        {with({{"provider", ""}}), "either name or provider is required"},
        {with({{"tier", "gold"}}), "tier must be one of free, paid, capped (or empty)"},
        {with({{"expires_at", "03.02.2031"}}), "expires_at: expected RFC3339 or YYYY-MM-DD, got \"03.02.2031\""},
        {with({{"expires_at", "2031-02-30"}}), "expires_at: expected RFC3339 or YYYY-MM-DD, got \"2031-02-30\""},
        {with({{"api_key", 7}}), "json: cannot unmarshal number into Go struct field addProviderRequest.api_key of type string"},
    };
    for (const auto& c : cases) {
        auto r = send(stack.port(), "POST", "/api/providers", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, c.error + "\n") << c.body;
    }
    // A refusal must come before any change: neither the running set nor the secrets file may show
    // a trace of it.
    EXPECT_FALSE(stack.remote->HasAny());
    EXPECT_EQ(file_mode(stack.cfg.secrets_file), -1);  // nothing written

    // A plain date is accepted and means midnight UTC. This also confirms that the base request is
    // valid, without which the refusals above would prove little.
    auto dated = send(stack.port(), "POST", "/api/providers", with({{"name", "d"}, {"expires_at", "2031-02-03"}}));
    ASSERT_EQ(dated.status, 201) << dated.body;
    EXPECT_EQ(body_of(send(stack.port(), "GET", "/api/providers"))["providers"][0]["expires_at"], "2031-02-03T00:00:00Z");
}

TEST(Providers, VerifyAnswersEveryOutcomeWithinItsBound) {
    FakeModelServer provider(keyed(kKeyA)), elsewhere;
    ApiStack stack;
    // The bound is shortened so that the case with a 30 second delay ends after 300 ms. The same
    // value appears in the message that case expects.
    stack.server->handlers().verifyBound = 300ms;
    int port = stack.port();
    // The status applies to the completion path only, and the key is still demanded. That is why a
    // wrong key is answered with 401 although the script says 200.
    auto script = [&](int status, const std::string& body = "{}", std::chrono::milliseconds delay = 0ms,
                      const std::string& location = "") {
        FakeScript s = keyed(kKeyA);
        s.path_status = {{"/v1/chat/completions", status}};
        s.error_body = body;
        s.delay = delay;
        s.location = location;
        provider.set_script(s);
    };
    struct Case {
        // The cases share one fake provider, so its script is set just before the request and not
        // when the table is built.
        std::function<void()> setup;
        std::string key;
        bool ok;
        std::string detail;
    };
    // The ok flag tells whether the key can be used, not whether the request worked. 404 and 429
    // count as accepted because the provider got past the key; 402 does not, because an account
    // without credits cannot be used.
    const std::vector<Case> cases = {
        {[&] { script(200); }, kKeyA, true, "key accepted (verified with a live 1-token completion)"},
        {[&] { script(200); }, "sk-wrong-key-000000", false,
         "key rejected (status 401) — it may have been revoked or deleted on the provider's side"},
        {[&] { script(402); }, kKeyA, false, "key is recognized, but the account has no credits (status 402)"},
        {[&] { script(404, "no such model"); }, kKeyA, true,
         "key accepted, but the test request was rejected (status 404) — check that model \"m\" is valid for this "
         "provider: no such model"},
        {[&] { script(429); }, kKeyA, true, "key accepted, but rate-limited right now (status 429)"},
        // A provider that echoes the key it was sent does not get it shown.
        {[&] { script(500, std::string("bad key ") + kKeyA); }, kKeyA, false, "unexpected status 500: bad key [redacted]"},
        // Only the address typed is reached: a redirect is the answer, not a new destination.
        {[&] { script(307, "", 0ms, elsewhere.v1_url() + "/chat/completions"); }, kKeyA, false,
         "unexpected status 307: (empty response body)"},
        {[&] { script(200, "", 30s); }, kKeyA, false,
         "couldn't confirm — the model didn't respond within 300ms; this does not necessarily mean the key is invalid "
         "(a slow or cold-starting model can cause this, especially reasoning models) — try again or verify with a "
         "faster model"},
    };
    for (const auto& c : cases) {
        c.setup();
        // The address is sent with spaces around it to show that it is trimmed before use.
        auto r = send(port, "POST", "/api/providers/verify",
                      {{"base_url", " " + provider.v1_url() + " "}, {"api_key", c.key}, {"model", "m"}});
        ASSERT_EQ(r.status, 200) << c.detail;
        EXPECT_EQ(body_of(r), json({{"ok", c.ok}, {"detail", c.detail}}));
    }
    // A followed redirect would have shown up here, with the key possibly sent along.
    EXPECT_EQ(elsewhere.received().size(), 0u);

    // A saved provider is checked with its stored key, address and model.
    script(200);
    // Clearing the earlier requests makes the count of 1 below exact: saving the provider contacts
    // nobody, and the check sends a single request.
    provider.clear();
    ASSERT_EQ(send(port, "POST", "/api/providers",
                   {{"name", "saved"}, {"base_url", provider.v1_url()}, {"model", "mx"}, {"api_key", kKeyA}})
                  .status,
              201);
    EXPECT_EQ(body_of(send(port, "POST", "/api/providers/verify", {{"name", "saved"}}))["ok"], true);
    ASSERT_EQ(provider.received().size(), 1u);
    // No model was given in the check, so "mx" can only come from the saved entry.
    EXPECT_EQ(json::parse(provider.received()[0].body)["model"], "mx");
    auto unknown = send(port, "POST", "/api/providers/verify", {{"name", "ghost"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "unknown provider ghost\n");
    // An address without a key is neither of the two accepted forms.
    EXPECT_EQ(send(port, "POST", "/api/providers/verify", {{"base_url", provider.v1_url()}}).body,
              "provide either name (a saved provider) or base_url+api_key\n");
}

TEST(Providers, ModelListsAndTheBackendSwitch) {
    FakeModelServer provider(keyed(kKeyA));
    ApiStack stack;
    int port = stack.port();
    ASSERT_EQ(send(port, "POST", "/api/providers",
                   {{"name", "p"}, {"base_url", provider.v1_url()}, {"model", "m"}, {"api_key", kKeyA}})
                  .status,
              201);
    // The name is trimmed before the lookup, and the provider's "zeta", "alpha", "" comes back
    // sorted and without the empty entry.
    EXPECT_EQ(send(port, "POST", "/api/providers/models", {{"name", " p "}}).body, "{\"models\":[\"alpha\",\"zeta\"]}\n");
    // The provider's 401 is passed on as 502, so the client can tell a refusal by the provider
    // from a refusal by this server.
    auto refused = send(port, "POST", "/api/providers/models", {{"base_url", provider.v1_url()}, {"api_key", "sk-nope-00000000"}});
    EXPECT_EQ(refused.status, 502);
    EXPECT_TRUE(refused.body.starts_with("provider returned 401: ")) << refused.body;
    EXPECT_EQ(send(port, "POST", "/api/providers/models", {{"name", "ghost"}}).body, "unknown provider \"ghost\"\n");
    EXPECT_EQ(send(port, "POST", "/api/providers/models", json::object()).body,
              "base_url and api_key (or a stored provider name) are required\n");

    EXPECT_EQ(send(port, "POST", "/api/provider", {{"backend", "remote"}}).body, "{\"backend\":\"remote\",\"status\":\"ok\"}\n");
    // Backend names are matched with their case, so "REMOTE" is unknown even though "remote" was
    // just accepted.
    auto bad = send(port, "POST", "/api/provider", {{"backend", "REMOTE"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "unknown backend \"REMOTE\" (use ollama, lmstudio, airllm, or remote)\n");
    // The refused switch must leave the earlier choice in place.
    EXPECT_EQ(body_of(send(port, "GET", "/api/providers"))["backend"], "remote");
}

TEST(Providers, OverlappingChangesKeepEveryWrite) {
    ApiStack stack;
    int port = stack.port();
    // These four are added one after another so that each thread below has an entry of its own to
    // delete.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(send(port, "POST", "/api/providers",
                       {{"name", "old" + std::to_string(i)}, {"base_url", "http://127.0.0.1:1/v1"}, {"model", "m"},
                        {"api_key", "k"}})
                      .status,
                  201);
    std::vector<std::thread> threads;
    // Adds and deletes overlap on purpose. A change that reads the file, edits it and writes it
    // back without holding a lock throughout would lose another thread's entry or bring back a
    // deleted one.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                send(port, "POST", "/api/providers",
                     {{"name", "new" + std::to_string(t) + "-" + std::to_string(i)}, {"provider", "svc"},
                      {"base_url", "http://127.0.0.1:1/v1"}, {"model", "m"}, {"api_key", "k"}});
            send(port, "DELETE", "/api/providers/old" + std::to_string(t));
        });
    }
    // All requests must be finished before the file is read, or the counts would depend on timing.
    for (auto& th : threads) th.join();
    auto s = stored(stack);
    // 4 old entries plus 4 × 5 new ones minus 4 deleted leaves 20.
    EXPECT_EQ(s.remotes.size(), 20u);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(find(s, "old" + std::to_string(t)), nullptr);
    int active = 0;
    // A bool adds as 0 or 1, so the sum is the number of active entries. The old entries are gone
    // by now, leaving just those of the service "svc".
    for (const auto& r : s.remotes) active += r.active;
    EXPECT_EQ(active, 1);  // one first key of the service, however the adds interleaved
    // The running set must agree with the file, since an update could be lost in one and kept in
    // the other.
    EXPECT_EQ(stack.remote->Names().size(), 20u);
}

}  // namespace
}  // namespace kw::testing
