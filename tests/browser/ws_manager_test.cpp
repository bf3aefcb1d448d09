// Browser nodes over a real WebSocket: joining, tasks and their answers, contributions to
// chat answers, and nodes that misbehave.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <thread>

#include "browser/ws_manager.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "registry/registry.h"
#include "support/api_stack.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/raw_http.h"
#include "support/sse_events.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::unique_ptr<net::WebSocketClient> dial(int port, net::Headers extra = {},
                                           net::WebSocketClient::Refusal* refusal = nullptr) {
    auto c = net::WebSocketClient::Dial("127.0.0.1", port, "/ws/join", extra, 5s, refusal);
    return c ? std::move(c.value()) : nullptr;
}

void send(net::WebSocketClient& c, const json& m) { ASSERT_TRUE(c.write_text(m.dump(), 5s)); }

// The next task sent to the node.
json next_task(net::WebSocketClient& c) {
    auto m = c.read(10s);
    if (!m) return json();
    return json::parse(m->data, nullptr, false);
}

// Answers `count` tasks with what `answer` makes of each.
std::thread serve_tasks(net::WebSocketClient& c, int count, std::function<json(const json&)> answer) {
    return std::thread([&c, count, answer] {
        for (int i = 0; i < count; ++i) {
            json task = next_task(c);
            if (!task.is_object()) return;
            (void)c.write_text(answer(task).dump(), 5s);
        }
    });
}

// A manager of our own behind a bare HTTP server, with small limits.
struct NodeChannel {
    explicit NodeChannel(browser::WSLimits limits = {.max_message = 1024, .max_connections = 4})
        : mgr(reg, nullptr, limits),
          server("127.0.0.1:0", [this](net::Request& r, net::ResponseWriter& w) { mgr.HandleJoin(r, w); }) {
        EXPECT_TRUE(server.listen());
        serving = std::thread([this] { (void)server.serve(); });
    }
    ~NodeChannel() {
        mgr.CloseAll();
        (void)server.shutdown(Ctx::background().with_timeout(5s));
        serving.join();
    }
    std::unique_ptr<net::WebSocketClient> join(const std::string& id) {
        auto c = dial(server.port());
        EXPECT_TRUE(c);
        if (!c) return nullptr;
        send(*c, {{"node_id", id}});
        EXPECT_TRUE(eventually([&] { return reg.Get(id).has_value(); }));
        return c;
    }

    registry::Registry reg{std::chrono::seconds(15)};
    browser::WSManager mgr;
    net::HttpServer server;
    std::thread serving;
};

json keyword_answer(const json& task, const std::vector<std::string>& keywords) {
    json result = {{"summary", "analyzed"}, {"keywords", keywords}};
    return {{"task_id", task["task_id"]}, {"response", result.dump()}, {"status", "ok"}};
}

TEST(BrowserNodes, ContributeKeywordsToChatAnswers) {
    FakeModelServer fake;
    ApiStack stack;
    stack.add_node("n1", fake.port());
    auto node = dial(stack.port());
    ASSERT_TRUE(node);
    send(*node, {{"node_id", "b1"}, {"model", "tiny"}});
    ASSERT_TRUE(eventually([&] { return stack.reg.Get("b1").has_value(); }));
    auto entry = *stack.reg.Get("b1");
    EXPECT_EQ(entry.Backend, "browser");
    EXPECT_EQ(entry.Models, std::vector<std::string>{"tiny"});
    EXPECT_EQ(entry.Capabilities, std::vector<std::string>{"javascript_execution"});

    std::string prompt_code;
    auto answering = serve_tasks(*node, 2, [&](const json& task) {
        prompt_code = task.value("code", "");
        EXPECT_EQ(task["type"], "execute_task");
        EXPECT_GT(task.value("timestamp", int64_t{0}), 0);
        return keyword_answer(task, {"parser", "fails"});
    });

    json body = {{"model", "llama3:8b"}, {"messages", {{{"role", "user"}, {"content", "why does the parser fail"}}}}};
    auto r = http(stack.port(), "POST", "/v1/chat/completions", "Content-Type: application/json\r\n", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    json answer = json::parse(r.body);
    EXPECT_EQ(answer["served_by"],
              json::parse(R"({"primary":":n1","contributors":[":n1","b1"],"contributions":[)"
                          R"({"node_id":"b1","summary":"analyzed","keywords":["parser","fails"]}]})"));
    EXPECT_EQ(json::parse(fake.received().back().body)["prompt"],
              "Distributed compute nodes flagged these salient terms from the request: \"parser\", \"fails\".\n"
              "Consider them while answering.\n\nuser: why does the parser fail\n");

    // A stream that asks for progress events hears who contributed before the answer.
    body["stream"] = true;
    body["messages"][0]["content"] = "and now streamed";
    r = http(stack.port(), "POST", "/v1/chat/completions",
             "Content-Type: application/json\r\nX-Kilnworth-Stream-Events: status\r\n", body.dump());
    answering.join();
    EXPECT_NE(prompt_code.find("and now streamed"), std::string::npos);
    auto events = events_of(r.body);
    auto named = [&](const std::string& name) {
        return std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; });
    };
    ASSERT_NE(named("served_by"), events.end()) << r.body;
    EXPECT_EQ(json::parse(named("served_by")->second)["contributors"], json({"(streaming)", "b1"}));
    auto inference = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.first == "status" && e.second.find("\"inference\"") != std::string::npos;
    });
    EXPECT_LT(named("served_by"), inference);
}

TEST(BrowserNodes, DispatchEndpointAndNodeList) {
    ApiStack stack;
    auto node = dial(stack.port());
    ASSERT_TRUE(node);
    send(*node, {{"node_id", "b1"}, {"capabilities", {"wasm"}}});
    ASSERT_TRUE(eventually([&] { return stack.reg.Get("b1").has_value(); }));
    EXPECT_EQ(stack.reg.Get("b1")->Capabilities, std::vector<std::string>{"wasm"});
    EXPECT_EQ(http(stack.port(), "GET", "/api/ws/nodes").body, "{\"nodes\":[\"b1\"]}\n");

    auto answering = serve_tasks(*node, 2, [](const json& task) -> json {
        if (task["code"] == "fail()") return {{"task_id", task["task_id"]}, {"status", "boom"}};
        return {{"task_id", task["task_id"]}, {"response", "42"}};
    });
    const std::string json_type = "Content-Type: application/json\r\n";
    auto ok = http(stack.port(), "POST", "/v1/nodes/b1/dispatch", json_type, R"({"code":"return 42","timeout_ms":5000})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"node_id\":\"b1\",\"result\":\"42\"}\n");
    auto failed = http(stack.port(), "POST", "/v1/nodes/b1/dispatch", json_type, "{\"code\":\"fail()\"}");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, "task failed on node \"b1\": boom\n");
    answering.join();

    struct Case {
        std::string path, body;
        int status;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"/v1/nodes/nobody/dispatch", R"({"code":"1"})", 502, "node \"nobody\" is not connected via websocket\n"},
             {"/v1/nodes/b1/dispatch", R"({"timeout_ms":5})", 400, "'code' is required\n"},
             {"/v1/nodes/b1/dispatch", "{", 400, "unexpected EOF\n"}}) {
        auto r = http(stack.port(), "POST", c.path, json_type, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r.body, c.text);
    }

    // Leaving takes the node out of the registry and the list, and is recorded.
    ASSERT_TRUE(node->close(1000, "", 5s));
    EXPECT_TRUE(eventually([&] { return !stack.reg.Get("b1").has_value(); }));
    EXPECT_EQ(http(stack.port(), "GET", "/api/ws/nodes").body, "{\"nodes\":[]}\n");
    std::vector<std::string> kinds;
    ASSERT_TRUE(eventually([&] {
        kinds.clear();
        auto events = stack.db->Recent(Ctx::background(), 10);
        for (const auto& e : events.value()) kinds.push_back(e.kind);
        return kinds.size() >= 3;
    }));
    EXPECT_EQ(kinds, (std::vector<std::string>{"ws_node_disconnect", "ws_dispatch", "ws_node_join"}));
}

TEST(BrowserNodes, ForeignPagesCannotJoin) {
    ApiStack stack;
    net::Headers h;
    h.set("Origin", "http://evil.example");
    net::WebSocketClient::Refusal refusal;
    EXPECT_FALSE(dial(stack.port(), h, &refusal));
    EXPECT_EQ(refusal.status, 403);
    EXPECT_EQ(refusal.body, "cross-origin request refused\n");
    h.set("Origin", "http://127.0.0.1:" + std::to_string(stack.port()));
    EXPECT_TRUE(dial(stack.port(), h));
}

TEST(BrowserNodes, SilentNodesAreLeftOutAndLeavingFailsTasksAtOnce) {
    NodeChannel ch;
    auto talker = ch.join("talker");
    auto silent = ch.join("silent");
    auto answering = serve_tasks(*talker, 1, [](const json& task) { return keyword_answer(task, {"go"}); });
    auto start = Clock::now();
    auto got = ch.mgr.GatherContributions(Ctx::background(), "go go", 300ms);
    answering.join();
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].node_id, "talker");
    EXPECT_EQ(got[0].keywords, std::vector<std::string>{"go"});

    // The silent node has the gathering's task waiting; a dispatched one fails by its time-out.
    auto timed_out = ch.mgr.DispatchTask(Ctx::background(), "silent", "1", 100ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "task timed out after 100ms");

    // A node that goes away fails the tasks waiting on it there and then.
    auto pending = std::async(std::launch::async, [&] { return ch.mgr.DispatchTask(Ctx::background(), "silent", "1", 30s); });
    ASSERT_TRUE(next_task(*silent).is_object());  // the gathering's
    ASSERT_TRUE(next_task(*silent).is_object());  // the first dispatch's
    ASSERT_TRUE(next_task(*silent).is_object());  // this one
    start = Clock::now();
    silent.reset();  // drops the connection
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto res = pending.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "node \"silent\" disconnected before answering");
    EXPECT_FALSE(ch.reg.Get("silent").has_value());
}

TEST(BrowserNodes, UntrustedNodesCannotDisturbOthers) {
    NodeChannel ch;
    registry::Node worker;
    worker.ID = "worker-1";
    worker.Address = "127.0.0.1:1";
    ch.reg.Register(worker);
    auto a = ch.join("a");
    auto b = ch.join("b");

    // More joins on a joined connection are keep-alives for its own node only, with any ID.
    for (int i = 0; i < 50; ++i) send(*a, {{"node_id", "flood-" + std::to_string(i)}});
    // Nor can a page take a worker's place, or send what nobody asked for.
    auto c = dial(ch.server.port());
    send(*c, {{"node_id", "worker-1"}});
    send(*b, {{"type", "something new"}});
    send(*b, {{"task_id", "0123456789abcdef"}, {"response", "unasked"}});

    // An answer counts only from the node the task went to.
    auto result = std::async(std::launch::async, [&] { return ch.mgr.DispatchTask(Ctx::background(), "a", "x", 10s); });
    json task = next_task(*a);
    ASSERT_TRUE(task.is_object());
    send(*b, {{"task_id", task["task_id"]}, {"response", "forged"}});
    send(*a, {{"task_id", task["task_id"]}, {"response", "real"}});
    auto got = result.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "real");

    EXPECT_EQ(ch.mgr.ConnectedNodes(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ch.reg.Count(), 3u);
    EXPECT_EQ(ch.reg.Get("worker-1")->Address, "127.0.0.1:1");

    // A message over the limit ends only that node's connection.
    ASSERT_TRUE(b->write_text(json({{"node_id", std::string(2000, 'x')}}).dump(), 5s));
    EXPECT_FALSE(b->read(5s));
    EXPECT_EQ(b->close_code(), 1009);
    EXPECT_TRUE(eventually([&] { return !ch.reg.Get("b").has_value(); }));

    // Connections beyond the cap are refused before they cost a thread for long.
    std::vector<std::unique_ptr<net::WebSocketClient>> more;
    for (int i = 0; i < 2; ++i) more.push_back(dial(ch.server.port()));
    net::WebSocketClient::Refusal refusal;
    EXPECT_TRUE(eventually([&] {
        auto extra = dial(ch.server.port(), {}, &refusal);
        return !extra && refusal.status == 503;
    }));

    // Through all of it the well-behaved node kept working.
    auto again = std::async(std::launch::async, [&] { return ch.mgr.DispatchTask(Ctx::background(), "a", "y", 10s); });
    task = next_task(*a);
    send(*a, {{"task_id", task["task_id"]}, {"response", "still here"}});
    EXPECT_EQ(again.get().value(), "still here");
}

TEST(BrowserNodes, ReplacedConnectionLeavesTheNewOneAlone) {
    NodeChannel ch;
    auto first = ch.join("dup");
    auto second = dial(ch.server.port());
    send(*second, {{"node_id", "dup"}});
    // The second join is in once a task reaches it rather than the first connection.
    auto res = std::async(std::launch::async, [&] {
        Result<std::string> r = Error("not sent");
        for (int i = 0; i < 50 && !r; ++i) r = ch.mgr.DispatchTask(Ctx::background(), "dup", "x", 200ms);
        return r;
    });
    auto answering = serve_tasks(*second, 1, [](const json& task) -> json { return {{"task_id", task["task_id"]}, {"response", "second"}}; });
    EXPECT_EQ(res.get().value(), "second");
    answering.join();

    first.reset();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ch.mgr.ConnectedNodes(), std::vector<std::string>{"dup"});
    EXPECT_TRUE(ch.reg.Get("dup").has_value());
    second.reset();
    EXPECT_TRUE(eventually([&] { return !ch.reg.Get("dup").has_value() && ch.mgr.ConnectedNodes().empty(); }));
}

}  // namespace
}  // namespace kw::testing
