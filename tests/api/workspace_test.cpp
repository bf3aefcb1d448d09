// The workspace, rules and preference endpoints on a real server inside the process.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "support/api_stack.h"
#include "support/fake_model_server.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using nlohmann::json;

json body_of(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

RawResponse post(int port, const std::string& path, const json& body, const std::string& method = "POST") {
    return http(port, method, path, "Content-Type: application/json\r\n", body.dump());
}

TEST(Workspace, NothingOpen) {
    ApiStack stack;
    int port = stack.port();
    EXPECT_EQ(http(port, "GET", "/api/workspace/info").body,
              "{\"enabled\":false,\"trusted\":false,\"has_rules\":false,\"global_rules_active\":false}\n");
    auto tree = http(port, "GET", "/api/workspace/tree");
    EXPECT_EQ(tree.status, 503);
    EXPECT_EQ(tree.body, "{\"error\":\"workspace not configured — set workspace.root in config.yaml\"}\n");
    auto search = http(port, "GET", "/api/workspace/search?q=x");
    EXPECT_EQ(search.status, 503);
    EXPECT_EQ(search.body, "workspace not configured\n");
    EXPECT_EQ(post(port, "/api/workspace/trust", {{"trust", true}}).body, "path required\n");
    auto missing = post(port, "/api/workspace/root", {{"path", "/no/such/folder"}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "\"/no/such/folder\" is not a directory\n");
}

TEST(Workspace, OpeningTrustingClosingAndTheRecentList) {
    ApiStack stack;
    int port = stack.port();
    std::vector<std::string> folders;
    for (int i = 0; i < 11; ++i) {
        folders.push_back(stack.dir.file("p" + std::to_string(i)));
        stack.dir.write("p" + std::to_string(i) + "/README.md", "hello");
    }
    auto first = post(port, "/api/workspace/root", {{"path", folders[0]}, {"trust", true}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(body_of(first)["trusted"], true);
    for (int i = 1; i < 11; ++i) ASSERT_EQ(post(port, "/api/workspace/root", {{"path", folders[i]}}).status, 200);
    auto again = body_of(post(port, "/api/workspace/root", {{"path", folders[5] + "/"}, {"trust", false}}));
    EXPECT_EQ(again["root"], folders[5]);
    auto recent = body_of(http(port, "GET", "/api/workspace/recent"));
    ASSERT_EQ(recent["recent"].size(), 10u);
    EXPECT_EQ(recent["recent"][0], folders[5]);  // once, at the front
    EXPECT_EQ(recent["recent"][1], folders[10]);
    EXPECT_EQ(recent["trusted"], json::array({folders[0]}));  // trust false untrusts nothing

    auto trust = body_of(post(port, "/api/workspace/trust", {{"trust", true}}));  // the open folder
    EXPECT_EQ(trust, json({{"path", folders[5]}, {"trusted", true}}));
    auto closed = body_of(post(port, "/api/workspace/close", json::object()));
    EXPECT_EQ(closed["enabled"], false);
    EXPECT_EQ(closed["recent"].size(), 10u);
    EXPECT_EQ(body_of(http(port, "GET", "/api/workspace/recent"))["trusted"].size(), 2u);

    auto saved = read_file(stack.cfg.Path);
    ASSERT_TRUE(saved.ok());
    EXPECT_NE(saved->find(folders[10]), std::string::npos);  // written back at once
    EXPECT_NE(saved->find("root: \"\""), std::string::npos);
}

TEST(Workspace, FilesThroughTheApi) {
    ApiStack stack;
    int port = stack.port();
    stack.dir.write("proj/src/main.go", "package main\nfunc Main() {}\n");
    ASSERT_EQ(post(port, "/api/workspace/root", {{"path", stack.dir.file("proj")}}).status, 200);

    EXPECT_EQ(post(port, "/api/workspace/file", {{"path", "notes.txt"}, {"content", "Alpha\nbeta\n"}}, "PUT").body,
              "{\"path\":\"notes.txt\",\"status\":\"ok\"}\n");
    EXPECT_EQ(body_of(http(port, "GET", "/api/workspace/file?path=notes.txt"))["content"], "Alpha\nbeta\n");
    EXPECT_EQ(http(port, "GET", "/api/workspace/file/mtime?path=gone.txt").status, 404);
    EXPECT_GT(body_of(http(port, "GET", "/api/workspace/file/mtime?path=notes.txt"))["mtime"].get<int64_t>(), 0);
    EXPECT_EQ(http(port, "GET", "/api/workspace/file?path=../outside").status, 400);
    EXPECT_EQ(http(port, "GET", "/api/workspace/file").body, "path required\n");

    EXPECT_EQ(post(port, "/api/workspace/create", {{"path", "docs"}, {"is_dir", true}}).status, 200);
    EXPECT_EQ(post(port, "/api/workspace/rename", {{"from", "notes.txt"}, {"to", "docs/notes.txt"}}).status, 200);
    EXPECT_EQ(post(port, "/api/workspace/rename", {{"from", "x"}}).body, "from and to are required\n");

    // Only the exact lower-case "true" makes a search case-sensitive.
    EXPECT_EQ(body_of(http(port, "GET", "/api/workspace/search?q=alpha&case_sensitive=TRUE")).size(), 1u);
    EXPECT_TRUE(body_of(http(port, "GET", "/api/workspace/search?q=alpha&case_sensitive=true")).is_null());
    EXPECT_EQ(http(port, "GET", "/api/workspace/search?q=%20").body, "q required\n");

    auto preview = body_of(post(port, "/api/workspace/replace/preview", {{"pattern", "beta"}, {"replacement", "gamma"}}));
    EXPECT_EQ(preview["applied"], false);
    EXPECT_EQ(preview["files"].size(), 1u);
    EXPECT_EQ(body_of(post(port, "/api/workspace/replace/apply", {{"pattern", "beta"}, {"replacement", "gamma"}}))["applied"], true);
    EXPECT_EQ(body_of(http(port, "GET", "/api/workspace/file?path=docs/notes.txt"))["content"], "Alpha\ngamma\n");

    auto files = body_of(http(port, "GET", "/api/workspace/files"));
    EXPECT_EQ(files, json::array({"docs/notes.txt", "src/main.go"})) << files;
    auto tree = body_of(http(port, "GET", "/api/workspace/tree"));
    EXPECT_EQ(tree["entries"].size(), 2u);
    EXPECT_EQ(post(port, "/api/workspace/delete", {{"path", "docs/notes.txt"}}).status, 200);
    EXPECT_EQ(post(port, "/api/workspace/index", json::object()).status, 503);  // memory off
}

TEST(Workspace, NulByteInAPathNeverReachesADeniedFile) {
    config::Config cfg;
    cfg.workspace.deny_paths = {"cfg/secret.txt"};
    ApiStack stack(cfg);
    int port = stack.port();
    stack.dir.write("proj/cfg/secret.txt", "key");
    ASSERT_EQ(post(port, "/api/workspace/root", {{"path", stack.dir.file("proj")}}).status, 200);
    EXPECT_EQ(http(port, "GET", "/api/workspace/file?path=cfg/secret.txt").body, "path denied: cfg/secret.txt\n");

    // The deny list compares the whole text; the system calls would stop at the NUL.
    const std::string cut = std::string("cfg/secret.txt") + '\0';
    const std::vector<RawResponse> answers = {
        http(port, "GET", "/api/workspace/file?path=cfg/secret.txt%00"),
        post(port, "/api/workspace/file", {{"path", cut}, {"content", "overwritten"}}, "PUT"),
        post(port, "/api/workspace/rename", {{"from", cut}, {"to", "leaked.txt"}}),
        post(port, "/api/workspace/delete", {{"path", cut}}),
    };
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body, "path contains NUL byte\n");
    }
    auto kept = read_file(stack.dir.file("proj/cfg/secret.txt"));
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    EXPECT_EQ(*kept, "key");
}

TEST(Workspace, RulesReachTheChatPrompt) {
    FakeModelServer fake;
    ApiStack stack;
    int port = stack.port();
    stack.add_node("n1", fake.port());
    stack.dir.write("rules.md", "  Be brief.  \n");  // beside the secrets file
    stack.dir.write("proj/.kilnworth/rules.md", "");
    stack.dir.write("proj/.kilnworth/rules", "Use tabs.\n" + std::string(10000, 'x'));
    ASSERT_EQ(post(port, "/api/workspace/root", {{"path", stack.dir.file("proj")}}).status, 200);
    auto info = body_of(http(port, "GET", "/api/workspace/info"));
    EXPECT_EQ(info["project_rules_file"], ".kilnworth/rules");
    EXPECT_EQ(info["has_rules"], true);
    EXPECT_EQ(info["global_rules_active"], true);
    EXPECT_EQ(info["project_rules_note"], "project rules apply once this folder is trusted");

    // The folder's rules are its author's instructions: only the user's own reach the
    // prompt until the folder is trusted.
    post(port, "/v1/chat/completions", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}});
    std::string prompt = json::parse(fake.received().back().body)["prompt"];
    EXPECT_EQ(prompt, "system: Custom instructions:\n\nBe brief.\nuser: hi\n");

    ASSERT_EQ(post(port, "/api/workspace/trust", {{"path", ""}, {"trust", true}}).status, 200);
    EXPECT_FALSE(body_of(http(port, "GET", "/api/workspace/info")).contains("project_rules_note"));
    post(port, "/v1/chat/completions", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}});
    prompt = json::parse(fake.received().back().body)["prompt"].get<std::string>();
    EXPECT_EQ(prompt.rfind("system: Custom instructions:\n\nBe brief.\n\nUse tabs.\n", 0), 0u) << prompt.substr(0, 80);
    EXPECT_EQ(prompt.size(), std::string("system: Custom instructions:\n\nBe brief.\n\n").size() + 6000 +
                                 std::string("\nuser: hi\n").size());

    EXPECT_EQ(post(port, "/api/rules/global", {{"content", "Be kind."}}, "PUT").body, "{\"ok\":true}\n");
    EXPECT_EQ(body_of(http(port, "GET", "/api/rules/global"))["content"], "Be kind.");
}

TEST(Workspace, PreferencesAreReplacedWhole) {
    ApiStack stack;
    int port = stack.port();
    EXPECT_EQ(http(port, "GET", "/api/ui/prefs").body, "{}\n");
    EXPECT_EQ(post(port, "/api/ui/prefs", {{"theme", "dark"}, {"font_size", 14}, {"minimap", true}}, "PUT").status, 200);
    auto only_theme = post(port, "/api/ui/prefs", {{"theme", "light"}}, "PUT");
    EXPECT_EQ(only_theme.body, "{\"theme\":\"light\"}\n");
    EXPECT_EQ(http(port, "GET", "/api/ui/prefs").body, "{\"theme\":\"light\"}\n");
    EXPECT_EQ(stack.cfg.ui.font_size, 0);
}

}  // namespace
}  // namespace kw::testing
