// The language server seen from outside: the program without gopls on its search path,
// and a shutdown that must not leave gopls behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/coordinator_process.h"
#include "support/eventually.h"
#include "support/go_module.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string go_workspace_config(const std::string& root) {
    return std::string(kQuietConfig) + "workspace:\n  root: \"" + root + "\"\n  trusted:\n    - \"" + root + "\"\n";
}

json get(int port, const std::string& path) { return json::parse(http(port, "GET", path).body, nullptr, false); }

// gopls's part of the status (every other server is listed under `servers`).
json go_status(int port) {
    json st = get(port, "/api/lsp/status");
    if (st.is_object()) st.erase("servers");
    return st;
}

// Children of `parent` whose command name is `name`.
std::vector<int> children_named(int parent, const std::string& name) {
    std::vector<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == name) out.push_back(std::stoi(line));
    }
    return out;
}

bool gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    return line.substr(line.rfind(')') + 2, 1) == "Z";  // ended; only its reaping is left
}

TEST(LanguageServer, WithoutGoplsEverythingElseWorks) {
    TempDir dir, empty_bin;
    std::string root = write_go_module(dir, "mod");
    auto env = go_test_env();
    env["PATH"] = empty_bin.path();
    CoordinatorProcess c(go_workspace_config(root), env, &dir);
    ASSERT_TRUE(c.ready()) << c.log();
    const std::string hint = "gopls not found on PATH — install it with: go install golang.org/x/tools/gopls@latest";
    EXPECT_TRUE(eventually([&] { return go_status(c.port()) == json({{"running", false}, {"error", hint}}); }))
        << http(c.port(), "GET", "/api/lsp/status").body;
    EXPECT_TRUE(c.proc().wait_for_err("lsp: " + hint, 5s)) << c.log();

    EXPECT_EQ(get(c.port(), "/api/workspace/info")["trusted"], true);
    EXPECT_EQ(http(c.port(), "GET", "/api/workspace/file?path=go.mod").status, 200);
    auto hover = http(c.port(), "POST", "/api/lsp/hover", "", R"({"path":"greet.go","line":12,"character":6})");
    EXPECT_EQ(hover.status, 200);
    EXPECT_EQ(hover.body, "{\"contents\":\"\"}\n");
    EXPECT_EQ(http(c.port(), "GET", "/health").status, 200);
}

TEST(LanguageServer, ShutdownTakesGoplsAlong) {
    TempDir dir;
    std::string root = write_go_module(dir, "mod");
    CoordinatorProcess c(go_workspace_config(root), go_test_env(), &dir);
    ASSERT_TRUE(c.ready()) << c.log();
    ASSERT_TRUE(eventually([&] { return go_status(c.port()) == json({{"running", true}}); }, 20s))
        << http(c.port(), "GET", "/api/lsp/status").body << c.log();
    auto gopls = children_named(c.proc().pid(), "gopls");
    ASSERT_EQ(gopls.size(), 1u);

    c.proc().signal(SIGTERM);
    EXPECT_EQ(c.proc().wait(15s), 0) << c.log();
    EXPECT_TRUE(eventually([&] { return gone(gopls[0]); }));
}

}  // namespace
}  // namespace kw::testing
