// MCP mode's protocol handling and forwarding, against a recording stand-in for the
// coordinator, and its line loop on real pipes: bad input, a line past the limit, input
// that ends mid-line and output that goes away.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app/mcp_server.h"
#include "app/mcp_tools.h"
#include "base/fsutil.h"
#include "net/http_server.h"
#include "support/child_process.h"

namespace kw::app::mcp {
namespace {

using nlohmann::json;

// Answers every request with the scripted status and body and remembers what it got.
class RecordingCoordinator {
public:
    struct Seen {
        std::string method, target, body, content_type, authorization;
    };

    RecordingCoordinator() {
        server_ = std::make_unique<net::HttpServer>("127.0.0.1:0", [this](net::Request& r, net::ResponseWriter& w) {
            std::lock_guard lock(mu_);
            seen_.push_back({r.method, r.target, r.body, r.headers.get("Content-Type"), r.headers.get("Authorization")});
            w.write_header(status_);
            w.write(body_);
        });
        if (!server_->listen()) throw std::runtime_error("recording coordinator: listen failed");
        thread_ = std::thread([this] { (void)server_->serve(); });
    }
    ~RecordingCoordinator() {
        (void)server_->shutdown(Ctx::background().with_timeout(std::chrono::seconds(2)));
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    void answer(int status, std::string body) {
        std::lock_guard lock(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    std::unique_ptr<net::HttpServer> server_;
    std::thread thread_;
    std::mutex mu_;
    int status_ = 200;
    std::string body_ = "{\"ok\":true}\n";
    std::vector<Seen> seen_;
};

std::string call_line(const json& params) {
    return json({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}}).dump() + "\n";
}

std::string result_line(const std::string& text, bool is_error) {
    json result = {{"content", json::array({{{"text", text}, {"type", "text"}}})}};
    if (is_error) result["isError"] = true;
    return R"({"jsonrpc":"2.0","id":7,"result":)" + result.dump() + "}\n";
}

TEST(McpServer, AnswersTheProtocolMethods) {
    Server s({"http://127.0.0.1:1", ""}, net::HttpClient());
    struct Case {
        std::string line, answer;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kilnworth-mcp","version":"0.1.0"}}})" "\n"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})", R"({"jsonrpc":"2.0","id":"p-1","result":{}})" "\n"},
        // A known method is answered without an id too, and a null id is an id.
        {R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","result":{}})" "\n"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})" "\n"},
        {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: resources/list"}})" "\n"},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", ""},
        // Lines that are not requests get nothing.
        {"not json", ""},
        {"   \t ", ""},
        {R"([1,2])", ""},
        {R"({"jsonrpc":"2.0","id":4,"method":5})", ""},
        {R"({"jsonrpc":"2.0","id":4,"method":"ping")", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(s.handle_line(c.line), c.answer) << c.line;
}

TEST(McpServer, ListsTenToolsWithObjectSchemas) {
    Server s({"http://127.0.0.1:1", ""}, net::HttpClient());
    json answer = json::parse(s.handle_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    const json& tools = answer["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& t : tools) {
        names.push_back(t["name"]);
        EXPECT_EQ(t["inputSchema"]["type"], "object");
        EXPECT_TRUE(t["inputSchema"]["properties"].is_object()) << t.dump();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"cluster_health", "list_nodes", "list_tasks", "list_events", "list_tools",
                                                "cache_stats", "clear_cache", "submit_chat", "swap_node_model",
                                                "restart_node"}));
    EXPECT_EQ(tools[0].dump(),
              R"({"description":"Get cluster health summary (node counts).","inputSchema":{"properties":{},"type":"object"},"name":"cluster_health"})");
    EXPECT_EQ(tools[8]["inputSchema"].dump(),
              R"({"properties":{"model":{"description":"Model to activate (required).","type":"string"},"node_id":{"description":"Target node ID (required).","type":"string"}},"required":["node_id","model"],"type":"object"})");
}

TEST(McpServer, ForwardsEachToolAsOneRequest) {
    RecordingCoordinator coord;
    Server s({coord.base(), "sekret"}, net::HttpClient());
    struct Case {
        json params;
        std::string method, target, body;
    };
    const Case cases[] = {
        {{{"name", "cluster_health"}}, "GET", "/health", ""},
        {{{"name", "list_nodes"}, {"arguments", json::object()}}, "GET", "/v1/nodes", ""},
        {{{"name", "list_tasks"}}, "GET", "/api/tasks?limit=20", ""},
        {{{"name", "list_events"}}, "GET", "/v1/events?limit=20", ""},
        {{{"name", "list_tools"}}, "GET", "/api/tools", ""},
        {{{"name", "cache_stats"}}, "GET", "/api/cache/stats", ""},
        {{{"name", "clear_cache"}}, "POST", "/api/cache/clear", ""},
        {{{"name", "submit_chat"}, {"arguments", {{"message", "hi <you>"}, {"model", "m"}, {"chain", ""}, {"provider", 3}}}},
         "POST", "/v1/chat/completions", R"({"messages":[{"content":"hi \u003cyou\u003e","role":"user"}],"model":"m"})"},
        {{{"name", "swap_node_model"}, {"arguments", {{"node_id", "gpu/1 a"}, {"model", "qwen"}}}}, "POST",
         "/v1/nodes/gpu%2F1%20a/model", R"({"model":"qwen"})"},
        {{{"name", "restart_node"}, {"arguments", {{"node_id", "a/b"}}}}, "POST", "/v1/nodes/a%2Fb/restart", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.handle_line(call_line(c.params)), result_line("{\"ok\":true}\n", false)) << c.params;
        auto seen = coord.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().method, c.method) << c.params;
        EXPECT_EQ(seen.back().target, c.target) << c.params;
        EXPECT_EQ(seen.back().body, c.body) << c.params;
        EXPECT_EQ(seen.back().content_type, c.body.empty() ? "" : "application/json") << c.params;
        EXPECT_EQ(seen.back().authorization, "Bearer sekret") << c.params;
    }
    EXPECT_EQ(coord.seen().size(), std::size(cases));
}

TEST(McpServer, ReportsFailuresAsErrorResults) {
    RecordingCoordinator coord;
    Server s({coord.base(), ""}, net::HttpClient());
    struct Case {
        json params;
        std::string text;
    };
    const Case cases[] = {
        {{{"name", "submit_chat"}, {"arguments", json::object()}}, "Error: 'message' is required"},
        {{{"name", "submit_chat"}, {"arguments", {{"message", 5}}}}, "Error: 'message' is required"},
        {{{"name", "swap_node_model"}, {"arguments", {{"node_id", "n"}}}}, "Error: 'node_id' and 'model' are required"},
        {{{"name", "restart_node"}}, "Error: 'node_id' is required"},
        {{{"name", "rm_rf"}}, "Error: unknown tool \"rm_rf\""},
        {{{"name", "list_nodes"}, {"arguments", "x"}},
         "Error: json: cannot unmarshal string into Go struct field toolCallParams.arguments of type map[string]interface {}"},
        {"just text", "Error: json: cannot unmarshal string into Go value of type mcp.toolCallParams"},
    };
    for (const auto& c : cases) EXPECT_EQ(s.handle_line(call_line(c.params)), result_line(c.text, true)) << c.params;
    EXPECT_EQ(s.handle_line(R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})"),
              result_line("Error: unexpected end of JSON input", true));
    EXPECT_TRUE(coord.seen().empty()) << "refused calls reached the coordinator";

    coord.answer(503, "  workspace not configured\n");
    EXPECT_EQ(s.handle_line(call_line({{"name", "cluster_health"}})),
              result_line("Error: coordinator returned 503: workspace not configured", true));

    Server gone({"http://127.0.0.1:" + std::to_string(testing::free_port()), ""}, net::HttpClient());
    json answer = json::parse(gone.handle_line(call_line({{"name", "cluster_health"}})));
    EXPECT_EQ(answer["result"]["isError"], true);
    EXPECT_TRUE(answer["result"]["content"][0]["text"].get<std::string>().starts_with("Error: ")) << answer;
}

TEST(McpServer, BaseAddressFromTheConfiguration) {
    struct Case {
        std::string coordinator;
        int port;
        std::string base;
    };
    const Case cases[] = {
        {"", 9090, "http://127.0.0.1:9090"},
        {"10.0.0.5:8080/", 1, "http://10.0.0.5:8080"},
        {"https://kw.example//", 1, "https://kw.example"},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.coordinator = c.coordinator;
        cfg.port = c.port;
        EXPECT_EQ(settings_from(cfg).base, c.base) << c.coordinator;
    }
    config::Config cfg;
    cfg.auth.api_key_env = "KW_MCP_TEST_KEY";
    setenv("KW_MCP_TEST_KEY", "from-env", 1);
    EXPECT_EQ(settings_from(cfg).api_key, "from-env");
    cfg.auth.api_key = "written";
    EXPECT_EQ(settings_from(cfg).api_key, "written");
    unsetenv("KW_MCP_TEST_KEY");
}

// serve() between two pipes: the test writes input, closes it, and collects all output.
std::string serve_input(const std::string& input) {
    signal(SIGPIPE, SIG_IGN);  // as main() does: a gone reader is an error, not the end
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    Server s({"http://127.0.0.1:1", ""}, net::HttpClient());
    std::thread writer([&] {
        (void)write_all(in[1], input);
        close(in[1]);
    });
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    serve(s, in[0], out[1]);
    close(out[1]);
    // A writer blocked on a full pipe after serve() stopped reading ends here.
    close(in[0]);
    writer.join();
    reader.join();
    close(out[0]);
    return got;
}

TEST(McpServe, KeepsGoingPastBadLinesAndEndsAtTheEndOfInput) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
    EXPECT_EQ(serve_input("garbage\n\n{\"id\":\n" + ping + "\r\n" + ping + "\n"), pong + pong);
    // A last line without its line end is still a line; a cut-off one is skipped.
    EXPECT_EQ(serve_input(ping + "\n" + ping), pong + pong);
    EXPECT_EQ(serve_input(ping + "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"meth"), pong);
    EXPECT_EQ(serve_input(""), "");
}

TEST(McpServe, StopsAtALineBeyondTheLimit) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
    // Just under the limit, the line is read (and skipped: it is not JSON).
    EXPECT_EQ(serve_input(std::string(kMaxLine - 1, 'x') + "\n" + ping + "\n"), pong);
    // Over it, the session ends there, with or without a line end in sight.
    EXPECT_EQ(serve_input(ping + "\n" + std::string(kMaxLine + 10, 'x') + "\n" + ping + "\n"), pong);
    EXPECT_EQ(serve_input(ping + "\n" + std::string(kMaxLine * 2, 'x')), pong);
}

TEST(McpServe, StopsWhenTheOutputIsGone) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    ASSERT_EQ(write_all(in[1], ping + ping), 0);  // the write end stays open: only the output can end it
    Server s({"http://127.0.0.1:1", ""}, net::HttpClient());
    serve(s, in[0], out[1]);  // returns instead of blocking on more input
    for (int fd : {in[0], in[1], out[1]}) close(fd);
}

}  // namespace
}  // namespace kw::app::mcp
