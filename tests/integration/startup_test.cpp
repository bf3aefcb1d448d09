// What a coordinator does at start besides serving: providers from the secrets file, the
// warm-up, and refusing to start without its database.

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/coordinator_process.h"
#include "support/fake_model_server.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;

TEST(Startup, ProvidersFromConfigurationAndSecrets) {
    TempDir dir;
    dir.write(".secrets.yaml",
              "remotes:\n  - name: cloud\n    base_url: http://127.0.0.1:9/v1\n    api_key: sk-secret-value\n    model: m\n"
              "default: cloud\n");
    std::string config = std::string(kQuietConfig) +
                         "  remotes:\n"
                         "    - name: cloud\n      base_url: http://127.0.0.1:8/v1\n      api_key_env: KW_TEST_UNSET_KEY\n"
                         "    - name: other\n      base_url: http://127.0.0.1:7/v1\n      api_key_env: KW_TEST_UNSET_KEY\n";
    CoordinatorProcess c(config, {}, &dir);
    ASSERT_TRUE(c.ready()) << c.log();
    std::string log = c.log();
    EXPECT_NE(log.find("loaded 1 provider(s) from .secrets.yaml"), std::string::npos) << log;
    EXPECT_NE(log.find("secrets file: " + dir.path() + "/.secrets.yaml"), std::string::npos) << log;
    EXPECT_NE(log.find("  provider \"cloud\": key ok (default)\n"), std::string::npos) << log;  // the secrets entry replaced it
    EXPECT_NE(log.find("  provider \"other\": no key\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("sk-secret-value"), std::string::npos);
    // The provider lines come after the secrets line and before the listening line.
    EXPECT_LT(log.find("secrets file:"), log.find("provider \"cloud\""));
    EXPECT_LT(log.find("provider \"other\""), log.find("kilnworth listening on"));
}

TEST(Startup, BrokenSecretsFileIsLoggedAndSkipped) {
    TempDir dir;
    dir.write(".secrets.yaml", "remotes: [unclosed\n");
    CoordinatorProcess c(kQuietConfig, {}, &dir);
    ASSERT_TRUE(c.ready());
    EXPECT_NE(c.log().find("secrets: yaml: "), std::string::npos) << c.log();
}

TEST(Startup, WarmUp) {
    {
        CoordinatorProcess c("provider:\n  ollama_url: http://127.0.0.1:1\n");  // warm-up on by default
        ASSERT_TRUE(c.ready());
        EXPECT_TRUE(c.proc().wait_for_err("prewarm skipped: no model known for ollama backend", 5s)) << c.log();
    }
    FakeModelServer server;
    CoordinatorProcess c("provider:\n  ollama_url: " + server.url() + "\n");
    ASSERT_TRUE(c.ready());
    EXPECT_TRUE(c.proc().wait_for_err("prewarmed model \"llama3:8b\" in ", 5s)) << c.log();
    EXPECT_GE(server.count("/api/generate"), 1u);
}

TEST(Startup, DatabaseThatCannotBeOpenedIsFatal) {
    TempDir dir;
    dir.write("corrupt.db", std::string(8192, 'x'));
    struct Case {
        const char* db;
        const char* expected;
    } cases[] = {
        {"missing-folder/kw.db", "coordinator: store: "},
        {"corrupt.db", "coordinator: store: "},
    };
    for (const auto& k : cases) {
        dir.write("config.yaml", std::string(kQuietConfig) + "db: " + k.db + "\n");
        ChildProcess p(KW_BINARY, {"-config", "config.yaml", "-port", std::to_string(free_port())}, dir.path());
        EXPECT_EQ(p.wait(10s), 1) << k.db;
        EXPECT_NE(p.err().find(k.expected), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find("listening"), std::string::npos);
    }
}

TEST(Startup, WarnsAboutUnknownKeysAndALongHeartbeatAndStillStarts) {
    std::string config = std::string(kQuietConfig) + "prot: 9090\nheartbeat: 20s\noffline_after: 15s\n";
    CoordinatorProcess c(config);
    ASSERT_TRUE(c.ready()) << c.log();
    std::string log = c.log();
    EXPECT_NE(log.find("warning: config.yaml: unknown key \"prot\" is ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("warning: heartbeat 20s is longer than offline_after 15s: "), std::string::npos) << log;
    EXPECT_LT(log.find("unknown key"), log.find("kilnworth listening on"));
}

TEST(Startup, SecondCoordinatorInTheSameFolderNamesTheHolderOfTheDatabase) {
    TempDir dir;
    CoordinatorProcess first(kQuietConfig, {}, &dir);
    ASSERT_TRUE(first.ready()) << first.log();
    ChildProcess second(KW_BINARY, {"-config", "config.yaml", "-port", std::to_string(free_port())}, dir.path());
    EXPECT_EQ(second.wait(20s), 1);
    EXPECT_NE(second.err().find("coordinator: store: another coordinator holds kilnworth.db"), std::string::npos) << second.err();
    EXPECT_EQ(second.err().find("database is locked"), std::string::npos) << second.err();
}

TEST(Startup, FolderFromTheCommandLineIsOpen) {
    TempDir dir, project;
    project.write("main.go", "package main\n");
    dir.write("config.yaml", kQuietConfig);
    for (const std::vector<std::string>& how : {std::vector<std::string>{project.path()},
                                                std::vector<std::string>{"-workspace", project.path()}}) {
        int port = free_port();
        std::vector<std::string> args = {"-config", "config.yaml", "-port", std::to_string(port)};
        args.insert(args.end(), how.begin(), how.end());
        ChildProcess p(KW_BINARY, args, dir.path());
        ASSERT_TRUE(p.wait_for_err("kilnworth listening on", 10s)) << p.err();
        auto info = http(port, "GET", "/api/workspace/info");
        EXPECT_NE(info.body.find("\"root\":\"" + project.path() + "\""), std::string::npos) << info.body;
        EXPECT_NE(info.body.find("\"recent\":[\"" + project.path() + "\"]"), std::string::npos) << info.body;
        EXPECT_NE(info.body.find("\"trusted\":false"), std::string::npos) << info.body;
    }
    ChildProcess bad(KW_BINARY, {"-config", "config.yaml", "-port", std::to_string(free_port()), project.file("main.go")},
                     dir.path());
    EXPECT_EQ(bad.wait(10s), 1);
    EXPECT_NE(bad.err().find("workspace: \"" + project.file("main.go") + "\" is not a directory"), std::string::npos)
        << bad.err();
}

}  // namespace
}  // namespace kw::testing
