// GET /api/tools and POST /api/tools/execute on a real server: every built-in's main path
// and errors, the trust gate, and a command that outlives its caller.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/process.h"
#include "support/api_stack.h"
#include "support/eventually.h"
#include "support/page_server.h"
#include "support/raw_http.h"
#include "tools/labels.h"
#include "tools/registry.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

RawResponse execute(int port, const std::string& body) {
    return http(port, "POST", "/api/tools/execute", "Content-Type: application/json\r\n", body);
}

void open_folder(ApiStack& stack, const std::string& root, bool trust) {
    auto r = http(stack.port(), "POST", "/api/workspace/root", "", json({{"path", root}, {"trust", trust}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
}

void git(const std::string& dir, const std::vector<std::string>& args) {
    process::Options opts;
    opts.dir = dir;
    auto res = process::run(Ctx::background(), "git", args, opts);
    ASSERT_TRUE(res && res->success()) << (res ? res->err : res.error().message());
}

TEST(ToolsAPI, ListsAndRunsTheBuiltins) {
    PageServer pages;
    config::Config cfg;
    cfg.tools.search_url = pages.url();
    ApiStack stack(cfg);

    struct Case {
        std::string body;
        int status;
        std::string answer;  // exact body, or a prefix when it ends in '*'
    };
    const Case cases[] = {
        {R"({"name":"calculator","params":{"expression":"10 / 4"}})", 200, R"({"success":true,"output":"2.5"})" "\n"},
        {R"({"name":"calculator","params":{"expression":"1 / 0"}})", 200,
         R"({"success":false,"output":"","error":"division by zero"})" "\n"},
        {R"({"name":"echo","params":{"text":"<b>"}})", 200, R"({"success":true,"output":"\u003cb\u003e"})" "\n"},
        {R"({"name":"echo"})", 200, R"({"success":true,"output":""})" "\n"},
        {R"({"name":"web_search","params":{"query":"x","max_results":1}})", 200,
         R"({"success":true,"output":"[1] Result 1 \u0026 more\n    https://example.org/one?a=1\u0026b=2\n    Snippet \u003c1\u003e of the result\n\n"})" "\n"},
        {R"({"name":"fetch_url","params":{"url":")" + pages.url("/missing") + R"("}})", 200,
         R"({"success":true,"output":"URL: )" + pages.url("/missing") + R"( (HTTP 404)\n\nNot Found\nNo page here."})" "\n"},
        {R"({"name":"fetch_url","params":{"url":"file:///etc/passwd"}})", 200,
         R"({"success":false,"output":"","error":"url must be a valid http(s) URL"})" "\n"},
        {R"({"name":"nope","params":{}})", 400, "unknown tool \"nope\"\n"},
        {R"({"name":"echo","params":[1]})", 400,
         "json: cannot unmarshal array into Go struct field toolExecRequest.params of type map[string]interface {}\n"},
        {R"({"name":)", 400, "unexpected EOF\n"},
        {R"({"name":"shell_exec","params":{"command":"echo hi"}})", 403,
         "workspace is not trusted — trust this folder (Settings) before using shell_exec, since it can run arbitrary code\n"},
        {R"({"name":"git_commit","params":{"message":"m"}})", 403,
         "workspace is not trusted — trust this folder (Settings) before using git_commit, since it can run arbitrary code\n"},
    };
    for (const auto& c : cases) {
        auto r = execute(stack.port(), c.body);
        EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }

    auto list = json::parse(http(stack.port(), "GET", "/api/tools").body);
    std::vector<std::string> names;
    for (const auto& t : list["tools"]) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"apply_patch", "calculator", "echo", "fetch_url", "git_commit",
                                               "grep_workspace", "list_dir", "read_file", "shell_exec", "web_search",
                                               "write_file"}));
    EXPECT_EQ(list["tools"][1]["description"], "Evaluate simple arithmetic expressions (+, -, *, /)");
    EXPECT_EQ(list["stats"], json({{"apply_patch", 0}, {"calculator", 2}, {"echo", 2}, {"fetch_url", 2},
                                   {"git_commit", 0}, {"grep_workspace", 0}, {"list_dir", 0}, {"read_file", 0},
                                   {"shell_exec", 0}, {"web_search", 1}, {"write_file", 0}}));
}

TEST(ToolsAPI, TrustedFolderRunsShellAndGit) {
    ApiStack stack;
    std::string root = stack.dir.file("repo");
    stack.dir.write("repo/a.txt", "one\n");
    git(root, {"init", "-q", "-b", "main"});
    git(root, {"config", "user.name", "Test"});
    git(root, {"config", "user.email", "test@example.com"});
    git(root, {"config", "commit.gpgsign", "false"});
    // An MCP server's tool, as the manager registers one.
    int mcp_runs = 0;
    stack.chat_tools->registry->Register("shell/run", "", [&](const Ctx&, const tools::Params&) -> Result<tools::ToolResult> {
        ++mcp_runs;
        return tools::succeeded("ran");
    });
    EXPECT_EQ(execute(stack.port(), R"({"name":"shell/run","params":{}})").status, 200);  // no folder open
    open_folder(stack, root, false);
    EXPECT_EQ(execute(stack.port(), R"({"name":"shell_exec","params":{"command":"true"}})").status, 403);
    auto refused = execute(stack.port(), R"({"name":"shell/run","params":{}})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, tools::untrusted_tool_message("shell/run") + "\n");
    EXPECT_EQ(mcp_runs, 1);
    open_folder(stack, root, true);
    EXPECT_EQ(execute(stack.port(), R"({"name":"shell/run","params":{}})").status, 200);
    EXPECT_EQ(mcp_runs, 2);

    auto r = json::parse(execute(stack.port(), json({{"name", "shell_exec"}, {"params", {{"command", "git stage a.txt && ls"}, {"cwd", root}}}}).dump()).body);
    EXPECT_EQ(r["success"], true) << r;
    EXPECT_TRUE(r["output"].get<std::string>().ends_with("ms]\na.txt\n")) << r;
    r = json::parse(execute(stack.port(), R"({"name":"shell_exec","params":{"command":"exit 3"}})").body);
    EXPECT_EQ(r["success"], false);
    EXPECT_TRUE(r["output"].get<std::string>().starts_with("[exit 3, ")) << r;

    r = json::parse(execute(stack.port(), R"({"name":"git_commit","params":{"message":"add a"}})").body);
    EXPECT_EQ(r["success"], true) << r;
    EXPECT_NE(r["output"].get<std::string>().find("add a"), std::string::npos) << r;
    r = json::parse(execute(stack.port(), R"({"name":"git_commit","params":{"message":"nothing staged"}})").body);
    EXPECT_EQ(r["success"], false) << r;
}

TEST(ToolsAPI, ACommandEndsWithItsCaller) {
    ApiStack stack;
    open_folder(stack, stack.dir.path(), true);
    std::string pid_file = stack.dir.file("pid");
    std::string body = json({{"name", "shell_exec"}, {"params", {{"command", "sleep 100 & echo $! > " + pid_file + "; wait"}}}}).dump();
    std::string req = "POST /api/tools/execute HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    // The client gives up after a second and hangs up.
    EXPECT_EQ(raw_exchange(stack.port(), req, 1s), "");
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] {
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        return !st || !std::getline(st, line) || line.find(") Z ") != std::string::npos;
    }, 5s));
}

TEST(ToolsAPI, WithoutARegistry) {
    api::ServerOptions opts;
    opts.listen_addr = "127.0.0.1:0";
    api::Server server(0, opts);
    ASSERT_TRUE(server.Listen().ok());
    std::thread serving([&] { (void)server.Start(); });
    EXPECT_EQ(http(server.port(), "GET", "/api/tools").body, "{\"tools\":[],\"stats\":{}}\n");
    auto r = execute(server.port(), R"({"name":"echo"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "tools not configured\n");
    (void)server.Shutdown(Ctx::background().with_timeout(2s));
    serving.join();
}

}  // namespace
}  // namespace kw::testing
