// The operations endpoints on a real server: the metrics page, process and build facts,
// the cluster summary and the load test (bounds, statistics, a client that leaves).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "activity/activity.h"
#include "support/api_stack.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/raw_http.h"
#include "tools/registry.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A malformed body gives a discarded value here and fails later in the test that reads a key from
// it.
json body_of(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

TEST(Ops, MetricsPage) {
    ApiStack stack;
    // This is the registry the metrics page reads: the two direct echo calls below show up there
    // as a count of 2 without any chat request.
    auto& tools = *stack.chat_tools->registry;
    // Names from outside MCP servers may hold anything; a scraper must still read the page.
    tools.Register("odd \"name\"\\\n\tx\xff", "", [](const Ctx&, const tools::Params&) -> Result<tools::ToolResult> {
        // The tool is registered but not run, so it also proves that a tool is listed with 0
        // before its first call.
        tools::ToolResult ok;
        ok.success = true;
        return ok;
    });
    (void)tools.Execute(Ctx::background(), "echo", {});
    (void)tools.Execute(Ctx::background(), "echo", {});

    auto r = http(stack.port(), "GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // The whole page is compared, so order counts: the tools are sorted by name. In the odd label
    // the quote, the backslash and the newline are escaped, the tab stays as it is, and the
    // invalid byte 0xff becomes the replacement character EF BF BD. The hit rate with no lookups
    // is 0, not a division by zero.
    EXPECT_EQ(r.body,
              "# HELP kilnworth_nodes_total Total registered nodes.\n"
              "# TYPE kilnworth_nodes_total gauge\n"
              "kilnworth_nodes_total 0\n"
              "# HELP kilnworth_nodes_healthy Currently healthy nodes.\n"
              "# TYPE kilnworth_nodes_healthy gauge\n"
              "kilnworth_nodes_healthy 0\n"
              "# HELP kilnworth_cache_size Entries currently in the response cache.\n"
              "# TYPE kilnworth_cache_size gauge\n"
              "kilnworth_cache_size 0\n"
              "# HELP kilnworth_cache_hits_total Cache hits since start.\n"
              "# TYPE kilnworth_cache_hits_total counter\n"
              "kilnworth_cache_hits_total 0\n"
              "# HELP kilnworth_cache_misses_total Cache misses since start.\n"
              "# TYPE kilnworth_cache_misses_total counter\n"
              "kilnworth_cache_misses_total 0\n"
              "# HELP kilnworth_cache_hit_rate Cache hit rate (0-1).\n"
              "# TYPE kilnworth_cache_hit_rate gauge\n"
              "kilnworth_cache_hit_rate 0\n"
              "# HELP kilnworth_tool_calls_total Tool executions by tool name.\n"
              "# TYPE kilnworth_tool_calls_total counter\n"
              "kilnworth_tool_calls_total{tool=\"apply_patch\"} 0\n"
              "kilnworth_tool_calls_total{tool=\"calculator\"} 0\n"
              "kilnworth_tool_calls_total{tool=\"echo\"} 2\n"
              "kilnworth_tool_calls_total{tool=\"fetch_url\"} 0\n"
              "kilnworth_tool_calls_total{tool=\"git_commit\"} 0\n"
              "kilnworth_tool_calls_total{tool=\"grep_workspace\"} 0\n"
              "kilnworth_tool_calls_total{tool=\"list_dir\"} 0\n"
              "kilnworth_tool_calls_total{tool=\"odd \\\"name\\\"\\\\\\n\tx\xEF\xBF\xBD\"} 0\n"
              "kilnworth_tool_calls_total{tool=\"read_file\"} 0\n"
              "kilnworth_tool_calls_total{tool=\"shell_exec\"} 0\n"
              "kilnworth_tool_calls_total{tool=\"web_search\"} 0\n"
              "kilnworth_tool_calls_total{tool=\"write_file\"} 0\n");

    // One hit in three lookups: the rate in its shortest form.
    stack.cache->Set("m", "p", "answer");
    (void)stack.cache->Get("m", "p");
    (void)stack.cache->Get("m", "other");
    (void)stack.cache->Get("m", "third");
    // Nothing needs to listen on port 1: a node counts as healthy from registration until a probe
    // says otherwise, so both node gauges go to 1.
    stack.add_node("n1", 1);
    auto after = http(stack.port(), "GET", "/metrics").body;
    // The newlines around each sample make it match a whole line; without the last one, a value of
    // 1 would also match 10.
    for (const char* line : {"\nkilnworth_nodes_total 1\n", "\nkilnworth_nodes_healthy 1\n", "\nkilnworth_cache_size 1\n",
                             "\nkilnworth_cache_hits_total 1\n", "\nkilnworth_cache_misses_total 2\n",
                             "\nkilnworth_cache_hit_rate 0.3333333333333333\n"})
        EXPECT_NE(after.find(line), std::string::npos) << line << after;
}

TEST(Ops, SystemFactsAndClusterSummary) {
    ApiStack stack;
    auto stats = body_of(http(stack.port(), "GET", "/api/system/stats"));
    EXPECT_EQ(stats["pid"], getpid());
    EXPECT_GT(stats["net_bytes_out"].get<int64_t>(), 0) << stats;  // earlier answers of this process
    const int64_t now = activity::now_ms();
    EXPECT_NEAR(stats["ts"].get<double>(), static_cast<double>(now), 5000);
    // Real readings: this test process has run and holds memory; the disk under the
    // working folder has a size.
    EXPECT_GT(stats["cpu_time_secs"].get<double>(), 0) << stats;
    EXPECT_GE(stats["cpu_percent"].get<double>(), 0) << stats;
    EXPECT_GT(stats["rss_kb"].get<int64_t>(), 1000) << stats;
    EXPECT_GT(stats["disk_total_kb"].get<int64_t>(), 0) << stats;
    EXPECT_LE(stats["disk_used_kb"].get<int64_t>(), stats["disk_total_kb"].get<int64_t>()) << stats;
    EXPECT_EQ(stats.size(), 9u) << stats;

    auto version = body_of(http(stack.port(), "GET", "/api/system/version"));
    EXPECT_EQ(version["pid"], getpid());
    EXPECT_FALSE(version["toolchain_version"].get<std::string>().empty());
    if (version.contains("vcs_revision")) {  // built inside a git checkout
        EXPECT_EQ(version["vcs_revision"].get<std::string>().size(), 40u) << version;
        EXPECT_TRUE(version["vcs_modified"].is_boolean()) << version;
        EXPECT_TRUE(parse_rfc3339(version["vcs_time"].get<std::string>()).ok()) << version;
    }

    EXPECT_EQ(http(stack.port(), "GET", "/api/cluster/status").body,
              R"({"backend_ok":false,"nodes_online":0,"nodes_total":0})" "\n");
    // Three nodes that do not answer their probes: registered, none healthy.
    for (const char* id : {"a", "b", "c"}) stack.add_node(id, free_port());
    stack.reg.HealthCheck(Ctx::background());
    EXPECT_EQ(http(stack.port(), "GET", "/api/cluster/status").body,
              R"({"backend_ok":false,"nodes_online":0,"nodes_total":3})" "\n");
    FakeModelServer fake;
    stack.add_node("live", fake.port());
    EXPECT_EQ(http(stack.port(), "GET", "/api/cluster/status").body,
              R"({"backend_ok":true,"nodes_online":1,"nodes_total":4})" "\n");
}

TEST(Ops, LoadTestDefaultsBoundsAndStatistics) {
    FakeModelServer fake;
    ApiStack stack;
    stack.add_node("n1", fake.port(), {"llama3"});

    // An empty object leaves every field to its default: 20 prompts, 4 at a time, 10 words each.
    // The model comes from the node's own list.
    auto r = http(stack.port(), "POST", "/api/stress", "", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    json b = body_of(r);
    EXPECT_EQ(b["target"], "pool:default");
    EXPECT_EQ(b["model"], "llama3");
    EXPECT_EQ(b["count"], 20);
    EXPECT_EQ(b["concurrency"], 4);
    EXPECT_EQ(b["tokens"], 10);
    EXPECT_EQ(b["ok"], 20) << b;
    EXPECT_EQ(b["fail"], 0);
    // Times differ from run to run, so only their order can be checked.
    EXPECT_LE(b["min_ms"], b["p50_ms"]);
    EXPECT_LE(b["p50_ms"], b["p95_ms"]);
    EXPECT_LE(b["p95_ms"], b["p99_ms"]);
    EXPECT_LE(b["p99_ms"], b["max_ms"]);
    EXPECT_TRUE(b.contains("avg_ms"));
    // Every prompt reached the model server as ten words of 3 to 7 letters and digits.
    ASSERT_EQ(fake.count("/api/generate"), 20u);
    // The last prompt received stands for the others; only its words are measured.
    std::string prompt = json::parse(fake.received().back().body)["prompt"];
    int words = 0;
    // The bound is inclusive so that a trailing space would show up as an empty word and fail the
    // length check. For "abc defg" the words end at 3 and 8, and i goes 0, 4, 9, which is past the
    // size of 8 and ends the loop.
    for (size_t i = 0; i <= prompt.size();) {
        size_t end = std::min(prompt.find(' ', i), prompt.size());
        EXPECT_GE(end - i, 3u) << prompt;
        EXPECT_LE(end - i, 7u) << prompt;
        ++words;
        i = end + 1;
    }
    EXPECT_EQ(words, 10) << prompt;

    // One prompt: every percentile is its time.
    b = body_of(http(stack.port(), "POST", "/api/stress", "", R"({"node":"n1","count":1,"model":"llama3"})"));
    // With a node named, the target is that node instead of a pool.
    EXPECT_EQ(b["target"], "n1");
    EXPECT_EQ(b["ok"], 1) << b;
    EXPECT_EQ(b["p50_ms"], b["min_ms"]);
    EXPECT_EQ(b["p99_ms"], b["max_ms"]);
    EXPECT_EQ(b["p95_ms"], b["min_ms"]);

    // Past the bounds and all failing: 1000 prompts, 4 at a time, no latency keys.
    b = body_of(http(stack.port(), "POST", "/api/stress", "",
                     R"({"node":"ghost","count":5000,"concurrency":0,"tokens":1000,"provider":"x"})"));
    // Large values are cut to the limit, 5000 to 1000 and 1000 to 100, but a concurrency of 0
    // falls back to the default of 4 and is not raised to 1.
    EXPECT_EQ(b["count"], 1000);
    EXPECT_EQ(b["concurrency"], 4);
    EXPECT_EQ(b["tokens"], 100);
    EXPECT_EQ(b["ok"], 0);
    EXPECT_EQ(b["fail"], 1000);
    // With no successful prompt there is nothing to compute from, so the keys are left out instead
    // of being sent as zeros.
    for (const char* absent : {"min_ms", "max_ms", "avg_ms", "p50_ms", "p95_ms", "p99_ms", "rps"})
        EXPECT_FALSE(b.contains(absent)) << absent << b;
    b = body_of(http(stack.port(), "POST", "/api/stress", "", R"({"count":2,"provider":"nowhere"})"));
    EXPECT_EQ(b["target"], "pool:nowhere");
    b = body_of(http(stack.port(), "POST", "/api/stress", "", R"({"count":500,"concurrency":500})"));
    // The upper bound of concurrency is 64, independent of the count of 500.
    EXPECT_EQ(b["concurrency"], 64);

    auto bad = http(stack.port(), "POST", "/api/stress", "", R"({"count":"many"})");
    EXPECT_EQ(bad.status, 400);
    // Clients see the wording of Go's JSON decoder, field name included, so the text must match
    // exactly.
    EXPECT_EQ(bad.body, "json: cannot unmarshal string into Go struct field stressRequest.count of type int\n");
    EXPECT_EQ(http(stack.port(), "POST", "/api/stress", "", "nope").status, 400);

    // The newest entry comes first. The two refused requests left none, so index 0 is the
    // 500-prompt run, 1 is the run for "nowhere" and 2 is the failing run on ghost.
    auto acts = stack.server->handlers().bus->Recent(10, "", "");
    ASSERT_FALSE(acts.empty());
    EXPECT_EQ(acts[0].kind, "stress");
    EXPECT_EQ(acts[0].label, "Stress 500×64 → pool:default");
    // The rate depends on timing, so the comparison stops before it.
    EXPECT_TRUE(acts[0].detail.starts_with("ok=500 fail=0 rps=")) << acts[0].detail;
    // That request named both a node and a provider, and the label shows that the node wins.
    EXPECT_EQ(acts[2].label, "Stress 1000×4 → ghost");
    // Here the full text is fixed: the summary prints zeros for rate and p95 although the JSON
    // answer leaves those keys out.
    EXPECT_EQ(acts[2].detail, "ok=0 fail=1000 rps=0.0 p95=0ms");
}

TEST(Ops, LoadTestStopsWhenTheClientLeaves) {
    FakeScript slow;
    // At 200 ms a prompt, the full run of 1000 would need 200 seconds, so a run that ignores the
    // hangup is easy to tell from one that stops.
    slow.delay = 200ms;
    FakeModelServer fake(slow);
    ApiStack stack;
    stack.add_node("n1", fake.port(), {"llama3"});

    // 1000 prompts one at a time would take minutes; the client gives up after the first.
    int fd = connect_loopback(stack.port());
    ASSERT_GE(fd, 0);
    // With a concurrency of 1, the number of requests at the fake server is a direct measure of
    // how far the run has got.
    const std::string body = R"({"node":"n1","count":1000,"concurrency":1})";
    const std::string req = "POST /api/stress HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // Closing earlier could end the connection before the run starts, and the test would then
    // prove nothing about cancelling.
    ASSERT_TRUE(eventually([&] { return fake.count("/api/generate") >= 1; }, 5s));
    close(fd);

    // The prompt in flight is cancelled and no further one starts.
    ASSERT_TRUE(fake.wait_for_hangup(5s));
    // The count is taken after the hangup and again 600 ms later. A run still going would add
    // about three prompts in that time at 200 ms each; one extra is allowed for a prompt that was
    // just starting.
    const size_t seen = fake.count("/api/generate");
    std::this_thread::sleep_for(600ms);
    EXPECT_LE(fake.count("/api/generate"), seen + 1) << "prompts kept starting after the client left";
    EXPECT_LT(fake.count("/api/generate"), 10u);
}

}  // namespace
}  // namespace kw::testing
