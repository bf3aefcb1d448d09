// The MCP client and manager against a scripted server whose faults the tests choose.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "mcpclient/client.h"
#include "mcpclient/manager.h"
#include "mcpclient/mcp_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "tools/registry.h"

namespace kw::testing {

// Counts the direct children of this process whose command line contains the text, or, for
// "<zombie>", those that have exited but were not yet waited for. It reads /proc, so it works on
// Linux only.
int children_with(const std::string& text) {
    int n = 0;
    DIR* d = opendir("/proc");
    // No count can be -1, so the comparisons with 0 and 1 fail where /proc can't be read instead
    // of passing by accident.
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        // The second field is the program name in parentheses, and it may itself hold spaces and
        // parentheses. The last ")" is the one certain end: in "12 (a) b) S 1" the state is S and
        // the parent 1.
        size_t close = line.rfind(')');
        // A process can vanish between the listing and the open, which leaves the line empty.
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid != ::getpid()) continue;
        std::ifstream cmd("/proc/" + pid + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(cmd)), {});
        // A zombie has no command line left, so it is recognised by its state and never counted
        // for another text.
        if (state == 'Z' ? text == "<zombie>" : cmdline.find(text) != std::string::npos) ++n;
    }
    closedir(d);
    return n;
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The time runs from this call, so each use gets a fresh limit.
Ctx within(Clock::duration d) { return Ctx::background().with_timeout(d); }

TEST(MCPClient, SpeaksToAFramedServerOfAnotherVersion) {
    // Declared before the client, so it captures from the start and is destroyed after it.
    LogCapture logs;
    mcpclient::Client c("scripted");
    ASSERT_TRUE(c.Start(within(10s), kNode, {scripted_server(), "framed"}));
    EXPECT_EQ(c.Status(), std::make_pair(true, std::string()));
    // The client takes on the version that the server answered with.
    EXPECT_EQ(c.ProtocolVersion(), "2024-11-05");
    auto tools = c.ListTools(within(5s));
    ASSERT_TRUE(tools) << tools.error().message();
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[0].name, "pieces");
    // Only the text items, joined without a separator.
    auto text = c.CallTool(within(5s), "pieces", nullptr);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "onetwo");
    EXPECT_FALSE(text->is_error);
    // The log lines arrive independently of the replies, so they are polled for.
    EXPECT_TRUE(eventually([&] {
        std::string t = logs.text();
        return t.find("mcp[scripted]: starting in framed mode\n") != std::string::npos &&
               t.find("mcp[scripted]: second line\n") != std::string::npos;
    }));
    // Taken before Stop, since pid() turns to -1 once the process is reaped. The last check shows
    // that there was a process to reap at all.
    int pid = c.pid();
    c.Stop();
    EXPECT_TRUE(eventually([&] { return c.pid() == -1; }));  // reaped
    EXPECT_NE(pid, -1);
}

TEST(MCPClient, FailsFastOnServersThatHangOrDie) {
    {
        mcpclient::Client silent("silent");
        auto start = Clock::now();
        auto st = silent.Start(within(300ms), kNode, {scripted_server(), "silent"});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "mcp initialize (silent): context deadline exceeded");
        EXPECT_LT(Clock::now() - start, 5s);
        // A failed start stays readable in the status, with the same text that Start returned.
        EXPECT_EQ(silent.Status(), std::make_pair(false, st.error().message()));
    }
    {
        mcpclient::Client crash("crash");
        // The handshake succeeds here; the server exits only when the tool is called.
        ASSERT_TRUE(crash.Start(within(10s), kNode, {scripted_server(), "crash"}));
        auto start = Clock::now();
        auto res = crash.CallTool(within(30s), "pieces", json::object());
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(), "mcpclient: process exited before responding to tools/call");
        // The call may take 30 seconds, so returning within 5 shows that it noticed the exit and
        // did not sit out its deadline.
        EXPECT_LT(Clock::now() - start, 5s);
        // The exit status may be recorded a little after the call has failed. Waiting for it also
        // settles the next message, which belongs to a client that knows its server is gone.
        EXPECT_TRUE(eventually([&] { return crash.Status() == std::make_pair(false, std::string("server exited: exit status 3")); }));
        EXPECT_EQ(crash.CallTool(within(1s), "pieces", json::object()).error().message(), "mcpclient: not running");
    }
    mcpclient::Client missing("missing");
    auto st = missing.Start(within(1s), "no-such-mcp-server-program", {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "start missing: exec: \"no-such-mcp-server-program\": executable file not found in $PATH");
    // Checked at once, without polling: by the time the two clients above are out of scope, their
    // processes must be both ended and reaped.
    EXPECT_EQ(children_with("scripted_server"), 0);
    EXPECT_EQ(children_with("<zombie>"), 0);
}

TEST(MCPClient, EveryCallGetsItsOwnReplyWhetherItReadsItOrNot) {
    mcpclient::Client c("pauses");
    ASSERT_TRUE(c.Start(within(10s), kNode, {scripted_server(), "pauses"}));
    // Folds success and failure into one string. The server repeats the requested milliseconds in
    // its reply, which is how a caller recognises its own.
    auto pause = [&](Clock::duration limit, int ms) -> std::string {
        auto res = c.CallTool(within(limit), "pause", {{"ms", ms}});
        return res ? res->text : res.error().message();
    };
    // Calls in flight together, their replies out of order and among the server's own
    // messages; a lone call reads its own reply.
    std::atomic<int> right{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&, i] {
            for (int j = 0; j < 8; ++j) {
                // Spreads the pauses over 0 to 19 ms so that later calls can finish first: caller
                // 0 starts with 0, 3, 6 and caller 2 with 14, 17, 0.
                int ms = (i * 7 + j * 3) % 20;
                if (pause(10s, ms) == "paused " + std::to_string(ms)) ++right;
            }
        });
    for (auto& t : callers) t.join();
    // Six callers with eight calls each; one mixed-up reply would lower the count.
    EXPECT_EQ(right.load(), 48);
    EXPECT_EQ(pause(5s, 1), "paused 1");

    // A call that gives up while it waits on the output leaves it to the next ones, which
    // get their own replies and never the late one.
    auto start = Clock::now();
    // The server answers some 300 ms after this call has given up, so its reply arrives with
    // nobody waiting for it.
    EXPECT_EQ(pause(100ms, 400), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(pause(5s, 2), "paused 2");
    std::this_thread::sleep_for(600ms);  // the late reply has come, and the output sat unread
    EXPECT_EQ(pause(5s, 3), "paused 3");
    // A call that timed out does not mark the server as failed.
    EXPECT_EQ(c.Status(), std::make_pair(true, std::string()));
}

TEST(MCPManager, RegistersToolsAndStubsThemWhenTheServerGoes) {
    tools::Registry reg;
    // The short handshake limit bounds how long the silent server can hold up Reconcile.
    mcpclient::Manager mgr(&reg, {.handshake = 2s, .list_tools = 5s, .call = 5s});
    mgr.Reconcile(Ctx::background(), {{"a", kNode, {scripted_server(), "framed"}},
                                      {"b", kNode, {scripted_server(), "framed"}},
                                      {"hung", kNode, {scripted_server(), "silent"}},
                                      {"typo", "no-such-mcp-server-program", {}}});
    // Servers that failed to start keep their entry, with the error in place of a tool count.
    auto statuses = mgr.Statuses();
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[0].to_json().dump(), R"({"name":"a","running":true,"tools":2})");
    EXPECT_EQ(statuses[2].name, "hung");
    EXPECT_TRUE(statuses[2].error.starts_with("mcp initialize (hung): ")) << statuses[2].error;
    EXPECT_TRUE(statuses[3].error.starts_with("start ")) << statuses[3].error;
    // Both servers offer the same tool names, and the server's name as prefix keeps them apart.
    EXPECT_EQ(reg.List(), (std::vector<std::string>{"a/pieces", "a/refuse", "b/pieces", "b/refuse"}));

    auto ok = reg.Execute(Ctx::background(), "b/pieces", json::object());
    EXPECT_EQ(ok->to_json().dump(), R"({"success":true,"output":"onetwo"})");
    // The server did answer, but marked the result as an error: the output is kept and success is
    // false.
    auto refused = reg.Execute(Ctx::background(), "a/refuse", {{"why", "because"}});
    EXPECT_EQ(refused->to_json().dump(),
              R"({"success":false,"output":"no: because","error":"tool \"refuse\" reported an error"})");

    // Removing a server stops it; its tools stay as stubs that say so.
    mgr.Reconcile(Ctx::background(), {{"b", kNode, {scripted_server(), "framed"}}});
    EXPECT_EQ(mgr.Statuses().size(), 1u);
    auto gone = reg.Execute(Ctx::background(), "a/pieces", json::object());
    EXPECT_EQ(gone->error, "MCP server a is not connected");
    for (const auto& t : reg.Describe()) {
        if (t.name.starts_with("a/")) EXPECT_EQ(t.description, "(unavailable — a disconnected)");
    }
    // One process is left because b is in both configurations. The others must be gone, but their
    // exit may take a moment.
    EXPECT_TRUE(eventually([] { return children_with("scripted_server") == 1; }));

    mgr.StopAll();
    EXPECT_TRUE(eventually([] { return children_with("scripted_server") == 0 && children_with("<zombie>") == 0; }));
    // StopAll leaves b's tools registered as they were, so the call reaches the stopped client and
    // the message differs from that of a stub.
    EXPECT_EQ(reg.Execute(Ctx::background(), "b/pieces", json::object())->error, "mcpclient: not running");
}

}  // namespace
}  // namespace kw::testing
