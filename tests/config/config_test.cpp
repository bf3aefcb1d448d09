#include "config/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace kw::config {
namespace {

using namespace std::chrono_literals;
using kw::testing::TempDir;

Result<Config> load_text(const TempDir& dir, const std::string& yaml) {
    dir.write("config.yaml", yaml);
    return Load(dir.file("config.yaml"));
}

TEST(Config, MissingFileMeansDefaults) {
    TempDir dir;
    auto c = Load(dir.file("absent.yaml"));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Path, dir.file("absent.yaml"));
    EXPECT_EQ(c->port, 8080);
    EXPECT_EQ(c->db, "kilnworth.db");
    EXPECT_EQ(c->heartbeat, YAMLDur(5s));
    EXPECT_EQ(c->workspace.deny_paths, (std::vector<std::string>{".git", "node_modules", ".env"}));
    EXPECT_TRUE(c->prewarm_model);
    EXPECT_TRUE(c->debug.enabled);
}

TEST(Config, DecodesOverDefaults) {
    TempDir dir;
    auto c = load_text(dir, R"(
cache: {ttl: 90m}
compaction: {recent_turns: 4}
workspace: {deny_paths: []}
offline_after: {duration: 1m30s}
provider:
  backend: lmstudio
  remotes:
    - name: a
      base_url: http://127.0.0.1:9/v1
      expires_at: 2030-01-02T03:04:05Z
tools:
  allow_hosts: [intranet.example, "127.0.0.1:8080"]
unknown_key: ignored
)");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->cache.ttl, YAMLDur(90min));
    EXPECT_TRUE(c->cache.enabled);                   // the rest of the section keeps its defaults
    EXPECT_EQ(c->compaction.recent_turns, 4);
    EXPECT_TRUE(c->compaction.enabled);
    EXPECT_EQ(c->compaction.context_tokens, 8192);
    EXPECT_TRUE(c->workspace.deny_paths.empty());
    EXPECT_EQ(c->offline_after, YAMLDur(90s));
    EXPECT_EQ(c->provider.backend, "lmstudio");
    EXPECT_EQ(c->provider.ollama_url, "http://127.0.0.1:11434");
    ASSERT_EQ(c->provider.remotes.size(), 1u);
    EXPECT_FALSE(c->provider.remotes[0].Expired());
    EXPECT_EQ(c->tools.allow_hosts, (std::vector<std::string>{"intranet.example", "127.0.0.1:8080"}));
    EXPECT_TRUE(c->tools.search_url.empty());

    auto nested = load_text(dir, "cache:\n  ttl:\n    duration: 2h\n");
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(nested->cache.ttl, YAMLDur(2h));
}

TEST(Config, Errors) {
    TempDir dir;
    struct Case {
        const char* yaml;
        const char* message;
    } cases[] = {
        {"cache: {ttl: 3600}\n", "time: missing unit in duration \"3600\""},
        {"heartbeat: [5s]\n", "config: invalid duration YAML node"},
        {"heartbeat: {seconds: 5}\n", "config: invalid duration YAML node"},
        {"", "EOF"},
        {"# only a comment\n", "EOF"},
        {"port: abc\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int"},
        {"- a\n- b\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config"},
        {"cache:\n  semantic_threshold: 1e999\n",
         "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1e999` into float64"},
        {"port: 1e30\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1e30` into int"},
    };
    for (const auto& c : cases) {
        auto r = load_text(dir, c.yaml);
        ASSERT_FALSE(r.ok()) << c.yaml;
        EXPECT_EQ(r.error().message(), c.message) << c.yaml;
    }
}

// Only the first document is read. Reading every document once never returned on a stray
// comma: the reader kept adding empty documents until memory ran out.
TEST(Config, ReadsOnlyTheFirstDocument) {
    TempDir dir;
    for (const char* yaml : {",\n", ",ph: \xC5" "abc\n"}) {
        auto r = load_text(dir, yaml);
        if (r.ok()) EXPECT_EQ(r->port, 8080) << yaml;
    }
    auto two = load_text(dir, "port: 9000\n---\n,\n");
    ASSERT_TRUE(two.ok()) << two.error().message();
    EXPECT_EQ(two->port, 9000);
}

TEST(Config, ApiKeyResolution) {
    AuthConfig a;
    a.api_key_env = "KW_TEST_KEY_UNSET_VAR";
    unsetenv("KW_TEST_KEY_UNSET_VAR");
    EXPECT_EQ(a.Key(), "");
    setenv("KW_TEST_KEY_UNSET_VAR", "from-env", 1);
    EXPECT_EQ(a.Key(), "from-env");
    a.api_key = "direct";
    EXPECT_EQ(a.Key(), "direct");
    unsetenv("KW_TEST_KEY_UNSET_VAR");
}

TEST(Config, SaveWritesEveryKeyAndReadsBack) {
    TempDir dir;
    Config c;
    c.Path = dir.file("config.yaml");
    c.port = 9090;
    c.cache.ttl = YAMLDur(90min);
    c.workspace.recent = {"/a", "/b"};
    c.ui.theme = "dark";
    c.ui.font_size = 15;
    c.mcp_servers = {{"fs", "npx", {"-y", "server"}}};
    RemoteConfig r;
    r.name = "openai";
    r.base_url = "https://api.example.test/v1";
    r.added_at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    r.active = true;
    c.provider.remotes = {r};
    c.tools.allow_hosts = {"127.0.0.1:8080"};
    ASSERT_TRUE(Save("", c).ok());

    struct stat st{};
    ASSERT_EQ(stat(c.Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it may hold keys

    auto back = Load(c.Path);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(to_yaml(*back), to_yaml(c));
    std::string text = to_yaml(c);
    EXPECT_NE(text.find("ttl: 1h30m0s"), std::string::npos);
    EXPECT_NE(text.find("coordinator: \"\""), std::string::npos);  // empty keys are still written
    EXPECT_EQ(text.find("trusted"), std::string::npos);           // omitted when empty
    EXPECT_EQ(text.find("minimap"), std::string::npos);

    Config no_path;
    EXPECT_EQ(Save("", no_path).error().message(), "config: no path to save to");
}

TEST(Secrets, OwnerOnlyAndRoundTrip) {
    TempDir dir;
    auto empty = LoadSecrets(dir.file("missing.yaml"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->remotes.empty());
    EXPECT_TRUE(LoadSecrets("").ok());

    Secrets s;
    RemoteConfig r;
    r.name = "groq";
    r.api_key = "sk-test";
    r.expires_at = std::chrono::system_clock::now() - 1h;
    s.remotes = {r};
    s.default_name = "groq";
    std::string path = dir.file(".secrets.yaml");
    ASSERT_TRUE(SaveSecrets(path, s).ok());
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto back = LoadSecrets(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->default_name, "groq");
    ASSERT_EQ(back->remotes.size(), 1u);
    EXPECT_EQ(back->remotes[0].api_key, "sk-test");
    EXPECT_TRUE(back->remotes[0].Expired());

    dir.write("bad.yaml", "remotes: {not: a list}\n");
    EXPECT_FALSE(LoadSecrets(dir.file("bad.yaml")).ok());
}

}  // namespace
}  // namespace kw::config
