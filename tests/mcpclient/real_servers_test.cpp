// Tools of real MCP servers from npm, configured and called through the HTTP API like any
// built-in tool.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "mcpclient/mcp_fixture.h"
#include "support/api_stack.h"
#include "support/eventually.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kJson = "Content-Type: application/json\r\n";

json servers_body(const std::vector<std::string>& which, const std::string& folder) {
    json list = json::array();
    for (const auto& name : which) {
        if (name == "everything")
            list.push_back({{"name", name}, {"command", kNode}, {"args", {npm_server("server-everything"), "stdio"}}});
        else
            list.push_back({{"name", name}, {"command", kNode}, {"args", {npm_server("server-filesystem"), folder}}});
    }
    return {{"servers", list}};
}

json run_tool(int port, const std::string& name, const json& params) {
    auto r = http(port, "POST", "/api/tools/execute", kJson, json({{"name", name}, {"params", params}}).dump());
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return json::parse(r.body, nullptr, false);
}

// The status of every server once all of them have settled with tools.
bool running_with_tools(int port, size_t count) {
    auto r = http(port, "GET", "/api/mcp/servers");
    json j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j["status"].is_array() || j["status"].size() != count) return false;
    for (const auto& s : j["status"])
        if (!s["running"].get<bool>() || s["tools"].get<int>() == 0) return false;
    return true;
}

TEST(RealMCPServers, ToolsAreCallableThroughTheToolEndpoints) {
    ASSERT_TRUE(std::ifstream(npm_server("server-everything")).good()) << "run scripts/bootstrap.sh";
    {
        ApiStack stack;
        std::ofstream(stack.dir.file("notes.txt")) << "kiln notes\n";
        const int port = stack.port();
        EXPECT_EQ(http(port, "GET", "/api/mcp/servers").body, "{\"servers\":null,\"status\":[]}\n");

        json body = servers_body({"everything", "files"}, stack.dir.path());
        auto put = http(port, "PUT", "/api/mcp/servers", kJson, body.dump());
        ASSERT_EQ(put.status, 200) << put.body;
        EXPECT_EQ(json::parse(put.body), body);
        ASSERT_TRUE(eventually([&] { return running_with_tools(port, 2); }, 20s)) << http(port, "GET", "/api/mcp/servers").body;
        EXPECT_EQ(json::parse(http(port, "GET", "/api/mcp/servers").body)["servers"], body["servers"]);

        json listed = json::parse(http(port, "GET", "/api/tools").body);
        std::map<std::string, std::string> described;
        for (const auto& t : listed["tools"]) described[t["name"].get<std::string>()] = t["description"].get<std::string>();
        EXPECT_EQ(described["everything/echo"], "Echoes back the input string");
        EXPECT_TRUE(described.count("files/read_text_file"));

        EXPECT_EQ(run_tool(port, "everything/echo", {{"message", "hi"}}), json({{"success", true}, {"output", "Echo: hi"}}));
        EXPECT_EQ(run_tool(port, "everything/get-sum", {{"a", 2}, {"b", 3}})["output"], "The sum of 2 and 3 is 5.");
        json image = run_tool(port, "everything/get-tiny-image", json::object());
        EXPECT_TRUE(image["success"].get<bool>());
        EXPECT_EQ(image["output"].get<std::string>().find("iVBOR"), std::string::npos) << image;  // no image bytes
        EXPECT_EQ(run_tool(port, "files/read_text_file", {{"path", stack.dir.file("notes.txt")}})["output"], "kiln notes\n");
        json outside = run_tool(port, "files/read_text_file", {{"path", "/etc/hostname"}});
        EXPECT_FALSE(outside["success"].get<bool>());
        EXPECT_EQ(outside["error"], "tool \"read_text_file\" reported an error");
        EXPECT_NE(outside["output"].get<std::string>().find("denied"), std::string::npos) << outside;
        EXPECT_EQ(listed["stats"].size(), json::parse(http(port, "GET", "/api/tools").body)["stats"].size());

        // Taking a server out of the list stops it and leaves its tools as stubs.
        ASSERT_EQ(http(port, "PUT", "/api/mcp/servers", kJson, servers_body({"files"}, stack.dir.path()).dump()).status, 200);
        ASSERT_TRUE(eventually([&] { return children_with("server-everything") == 0; }, 10s));
        ASSERT_TRUE(eventually([&] { return running_with_tools(port, 1); }));
        json stub = run_tool(port, "everything/echo", {{"message", "hi"}});
        EXPECT_EQ(stub, json({{"success", false}, {"output", ""}, {"error", "MCP server everything is not connected"}}));
        const json after_removal = json::parse(http(port, "GET", "/api/tools").body);
        for (const auto& t : after_removal["tools"]) {
            if (t["name"] == "everything/echo") EXPECT_EQ(t["description"], "(unavailable — everything disconnected)");
        }

        // Added again under its name, it is a new server with working tools.
        ASSERT_EQ(http(port, "PUT", "/api/mcp/servers", kJson, body.dump()).status, 200);
        ASSERT_TRUE(eventually([&] { return running_with_tools(port, 2); }, 20s));
        EXPECT_EQ(run_tool(port, "everything/echo", {{"message", "back"}})["output"], "Echo: back");
        EXPECT_EQ(children_with("server-everything"), 1);
    }
    // The coordinator's shutdown ended and reaped every server it started.
    EXPECT_EQ(children_with("server-everything"), 0);
    EXPECT_EQ(children_with("server-filesystem"), 0);
    EXPECT_EQ(children_with("<zombie>"), 0);
}

TEST(RealMCPServers, SettingsEndpointRefusesBadLists) {
    ApiStack stack;
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    for (const auto& c : std::vector<Case>{
             {"{", 400, "unexpected EOF\n"},
             {R"({"servers":"x"})", 400,
              "json: cannot unmarshal string into Go struct field mcpServersRequest.servers of type "
              "[]config.MCPServerConfig\n"},
             {R"({"servers":[]})", 200, "{\"servers\":[]}\n"},
             {"{}", 200, "{\"servers\":null}\n"}}) {
        auto r = http(stack.port(), "PUT", "/api/mcp/servers", kJson, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
}

}  // namespace
}  // namespace kw::testing
