// The agent endpoints through the real server, with the fake model server scripted by
// prompt pattern to drive a three-turn task on a small fixture folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "support/api_stack.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/raw_http.h"
#include "support/sse_events.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string plan(const std::string& tool, const json& params) {
    return json({{"thought", "next: " + tool}, {"done", false}, {"tools", {{{"name", tool}, {"params", params}}}}}).dump();
}

// Turn n's prompt holds "Turn n.\n\n"; later turns are listed first so they win.
FakeScript three_turns() {
    FakeScript s;
    s.rules = {
        {"Turn 4.\n\n", json({{"thought", "patched"}, {"done", true}, {"summary", "renamed it"}}).dump()},
        {"Turn 3.\n\n", plan("apply_patch", {{"path", "src/app.txt"}, {"old", "hello"}, {"new", "goodbye"}})},
        {"Turn 2.\n\n", plan("read_file", {{"path", "src/app.txt"}})},
        {"Turn 1.\n\n", plan("list_dir", {{"path", "src"}})},
    };
    return s;
}

struct AgentStack {
    TempDir ws;
    std::unique_ptr<ApiStack> stack;
    explicit AgentStack(bool trusted = true, int max_turns = 40) {
        ws.write("src/app.txt", "say hello\n");
        config::Config cfg;
        cfg.workspace.root = ws.path();
        if (trusted) cfg.workspace.trusted = {ws.path()};
        cfg.code.agent_safety_max_turns = max_turns;
        stack = std::make_unique<ApiStack>(cfg);
    }
    std::string file() const { return *read_file(ws.file("src/app.txt")); }
    RawResponse run(json body) {
        if (body.is_null()) body = json::object();  // `{}` braces make a null
        body["task"] = body.value("task", "rename hello");
        body["model"] = "llama3:8b";
        body["client_id"] = "c1";
        return http(stack->port(), "POST", "/v1/agent/run", "Content-Type: application/json\r\n", body.dump());
    }
};

std::vector<std::string> types_of(const std::vector<std::pair<std::string, std::string>>& events) {
    std::vector<std::string> out;
    for (const auto& [name, data] : events)
        if (name != "status") out.push_back(name);
    return out;
}

TEST(AgentApi, StreamedRunProposesThenApplyEditsWrites) {
    FakeModelServer fake(three_turns());
    AgentStack a;
    a.stack->add_node("n1", fake.port());
    auto r = a.run({{"stream", true}, {"apply_mode", "PROPOSE"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto events = events_of(r.body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().second, "[DONE]");  // the end marker closes the stream
    events.pop_back();
    EXPECT_EQ(types_of(events),
              (std::vector<std::string>{"plan", "thought", "tool_start", "tool_result", "plan", "thought", "tool_start",
                                        "tool_result", "plan", "thought", "tool_start", "tool_result", "edit_proposed",
                                        "plan", "thought", "done", "done"}));
    EXPECT_EQ(a.file(), "say hello\n");
    auto summary = json::parse(events.back().second);
    EXPECT_EQ(summary["message"], "renamed it");
    ASSERT_EQ(summary["edits"].size(), 1u);
    json edit = summary["edits"][0];
    EXPECT_EQ(edit, json({{"path", "src/app.txt"}, {"kind", "apply_patch"}, {"summary", "proposed patch to src/app.txt"},
                          {"before", "say hello\n"}, {"after", "say goodbye\n"}}));

    auto recent = a.stack->server->handlers().bus->Recent(0, "c1", "");
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().label, "Agent done");
    auto tasks = a.stack->db->GetTasks(Ctx::background(), 5);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ((*tasks)[0].status, "success");
    EXPECT_EQ((*tasks)[0].response, "renamed it");
    EXPECT_EQ(recent.front().request_id, (*tasks)[0].id);

    // Accepting writes it; accepting the same proposal again finds newer text and refuses.
    auto apply = [&](const json& edits) {
        return http(a.stack->port(), "POST", "/api/agent/apply-edits", "", json({{"edits", edits}}).dump());
    };
    auto applied = apply(json::array({edit, {{"path", "../outside.txt"}, {"after", "x"}}}));
    ASSERT_EQ(applied.status, 200);
    auto aj = json::parse(applied.body);
    EXPECT_EQ(aj["applied"], json::array({"src/app.txt"}));
    ASSERT_EQ(aj["failed"].size(), 1u);
    EXPECT_TRUE(aj["failed"][0].get<std::string>().starts_with("../outside.txt: "));
    EXPECT_EQ(a.file(), "say goodbye\n");
    auto again = json::parse(apply(json::array({edit})).body);
    EXPECT_EQ(again["applied"], nullptr);
    EXPECT_EQ(again["failed"][0], "src/app.txt: file changed since the edit was proposed; review it again");
    EXPECT_EQ(a.file(), "say goodbye\n");
}

TEST(AgentApi, WholeTraceAppliesInTrustedAutoMode) {
    FakeModelServer fake(three_turns());
    AgentStack a;
    a.stack->add_node("n1", fake.port());
    auto r = a.run({{"stream", false}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["message"], "renamed it");
    EXPECT_EQ(j["edits"][0]["after"], "say goodbye\n");
    EXPECT_EQ(j["trace"].back()["type"], "done");
    EXPECT_EQ(a.file(), "say goodbye\n");

    // Plan mode and untrusted folders only propose.
    auto planned = a.run({{"mode", "plan"}, {"task", "again"}});
    ASSERT_EQ(planned.status, 200);
    EXPECT_EQ(json::parse(planned.body)["edits"], nullptr);  // "hello" is gone, so the patch is refused
}

TEST(AgentApi, RequestErrors) {
    AgentStack a;
    EXPECT_EQ(a.run({{"task", "  "}}).body, "task required\n");
    EXPECT_EQ(a.run({{"stream", "yes"}}).status, 400);
    auto no_model = a.run({});
    EXPECT_EQ(no_model.status, 502);
    EXPECT_EQ(no_model.body, "no healthy nodes registered\n");
    // A malformed edit anywhere in the list refuses the whole request before any is written.
    auto bad = http(a.stack->port(), "POST", "/api/agent/apply-edits", "",
                    json({{"edits", {{{"path", "src/app.txt"}, {"before", "say hello\n"}, {"after", "CHANGED\n"}},
                                     {{"path", 5}}}}}).dump());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(a.file(), "say hello\n");
    ApiStack bare;
    auto r = http(bare.port(), "POST", "/v1/agent/run", "", json({{"task", "x"}}).dump());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "workspace not configured\n");
}

TEST(AgentApi, ClientLeavingAStreamStopsTheRun) {
    FakeScript s = three_turns();
    s.rules[1].response = plan("write_file", {{"path", "src/app.txt"}, {"content", "late"}});
    s.delay = 1500ms;
    FakeModelServer fake(s);
    AgentStack a;
    a.stack->add_node("n1", fake.port());

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(a.stack->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string body = json({{"task", "t"}, {"model", "llama3:8b"}, {"stream", true}}).dump();
    std::string req = "POST /v1/agent/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    while (got.find("event: plan") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    // Leaves once the first model call is under way (leaving earlier stops the run before it).
    ASSERT_TRUE(eventually([&] { return fake.count("/api/generate") == 1; }));
    ::close(fd);

    EXPECT_TRUE(fake.wait_for_hangup(5s));
    std::this_thread::sleep_for(300ms);  // room for a wrongly continuing run to show itself
    EXPECT_EQ(fake.count("/api/generate"), 1u);
    EXPECT_EQ(a.file(), "say hello\n");
}

}  // namespace
}  // namespace kw::testing
