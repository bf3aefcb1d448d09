// Terminal sessions end to end: real shells on real pseudo-terminals, driven over the
// server's WebSocket endpoint by a client that behaves like a browser.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <regex>

#include "base/fsutil.h"

#include "net/websocket.h"
#include "support/api_stack.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "terminal/manager.h"

namespace kw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

RawResponse post(int port, const std::string& path, const std::string& body) {
    return http(port, "POST", path, "Content-Type: application/json\r\n", body);
}

void open_folder(ApiStack& stack, const std::string& root, bool trust = true) {
    auto r = post(stack.port(), "/api/workspace/root", json({{"path", root}, {"trust", trust}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
}

std::string start(ApiStack& stack, const std::string& shell) {
    auto r = post(stack.port(), "/api/terminal/start", json({{"shell", shell}}).dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
}

std::unique_ptr<net::WebSocketClient> attach(ApiStack& stack, const std::string& id, net::Headers extra = {}) {
    auto c = net::WebSocketClient::Dial("127.0.0.1", stack.port(), "/api/terminal/" + id, extra, 5s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(c.value()) : nullptr;
}

// Reads messages until the collected output contains `needle`; false on close or after 10 s.
bool read_until(net::WebSocketClient& c, const std::string& needle, std::string* seen = nullptr) {
    std::string out;
    auto until = Clock::now() + 10s;
    while (out.find(needle) == std::string::npos && Clock::now() < until) {
        auto m = c.read(until - Clock::now());
        if (!m) break;
        EXPECT_LE(m->data.size(), 4096u);
        EXPECT_FALSE(m->binary);
        out += m->data;
    }
    if (seen) *seen = out;
    return out.find(needle) != std::string::npos;
}

// Reads until the server closes; true when it closed with 1000 "done".
bool closed_done(net::WebSocketClient& c) {
    auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        auto m = c.read(until - Clock::now());
        if (!m) return m.error().message() == "closed" && c.close_code() == 1000 && c.close_reason() == "done";
    }
    return false;
}

size_t count_entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

TEST(Terminal, ExitClosesWithDoneAndForgetsTheSession) {
    ApiStack stack;
    open_folder(stack, stack.dir.path());
    std::string id = start(stack, "sh");
    EXPECT_TRUE(std::regex_match(id, std::regex("term_[0-9a-f]{16}"))) << id;
    EXPECT_NE(start(stack, "sh"), id);

    auto c = attach(stack, id);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write_text("echo h''i\n", 5s));
    EXPECT_TRUE(read_until(*c, "hi"));
    ASSERT_TRUE(c->write_text("exit\n", 5s));
    EXPECT_TRUE(closed_done(*c));
    EXPECT_TRUE(eventually([&] { return !stack.server->handlers().term->Has(id); }));
    auto k = post(stack.port(), "/api/terminal/" + id + "/kill", "");
    EXPECT_EQ(k.status, 200);
    EXPECT_EQ(k.body, "{\"status\":\"ok\"}\n");
}

TEST(Terminal, ReconnectingGetsFurtherOutput) {
    ApiStack stack;
    open_folder(stack, stack.dir.path());
    std::string id = start(stack, "sh");
    {
        auto c = attach(stack, id);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->write_text("echo fir''st\n", 5s));
        EXPECT_TRUE(read_until(*c, "first"));
        ASSERT_TRUE(c->close(1000, "", 5s));
    }
    EXPECT_TRUE(stack.server->handlers().term->Has(id));
    auto c = attach(stack, id);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write_text("echo sec''ond\n", 5s));
    EXPECT_TRUE(read_until(*c, "second"));
}

TEST(Terminal, KillEndsShellAndClosesSocket) {
    ApiStack stack;
    open_folder(stack, stack.dir.path());
    std::string id = start(stack, "bash");
    auto c = attach(stack, id);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write_text("echo $$ > pid; echo wr''itten\n", 5s));
    ASSERT_TRUE(read_until(*c, "written"));
    std::ifstream in(stack.dir.file("pid"));
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);

    auto k = post(stack.port(), "/api/terminal/" + id + "/kill", "");
    EXPECT_EQ(k.status, 200);
    EXPECT_FALSE(stack.server->handlers().term->Has(id));
    EXPECT_TRUE(closed_done(*c));
    // Reaped, not merely dead: the process is gone from the table.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST(Terminal, SizeFromTheStartAndFromResizeMessages) {
    ApiStack stack;
    open_folder(stack, stack.dir.path());
    auto r = post(stack.port(), "/api/terminal/start", json({{"shell", "sh"}, {"cols", 132}, {"rows", 41}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    std::string id = json::parse(r.body).value("id", "");
    auto c = attach(stack, id);
    ASSERT_TRUE(c);
    // The marker is split by quotes so the echoed command line never matches.
    ASSERT_TRUE(c->write_text("echo s1=$(stty size)=''end\n", 5s));
    EXPECT_TRUE(read_until(*c, "s1=41 132=end"));

    ASSERT_TRUE(c->write_binary(R"({"type":"resize","cols":90,"rows":25})", 5s));
    ASSERT_TRUE(c->write_text("echo s2=$(stty size)=''end\n", 5s));
    EXPECT_TRUE(read_until(*c, "s2=25 90=end"));
    // Oversized figures are capped, not wrapped round.
    ASSERT_TRUE(c->write_binary(R"({"type":"resize","cols":70000,"rows":9})", 5s));
    ASSERT_TRUE(c->write_text("echo s3=$(stty size)=''end\n", 5s));
    EXPECT_TRUE(read_until(*c, "s3=9 1000=end"));

    // The same object typed (a text message) is input, and so is binary data that is no resize.
    ASSERT_TRUE(c->write_text("echo '{\"type\":\"resize\",\"cols\":5,\"rows\":5}' >/dev/null; echo s4=$(stty size)=''end\n", 5s));
    EXPECT_TRUE(read_until(*c, "s4=9 1000=end"));
    ASSERT_TRUE(c->write_binary("echo bin''ary\n", 5s));
    EXPECT_TRUE(read_until(*c, "binary"));

    EXPECT_TRUE(stack.server->handlers().term->Resize(id, {80, 24}));
    EXPECT_EQ(stack.server->handlers().term->Resize("term_0000000000000000", {80, 24}).error().message(), "EOF");
}

TEST(Terminal, ResizeMessageShapes) {
    struct Case {
        const char* data;
        bool resize;
        int cols, rows;
    } cases[] = {
        {R"({"type":"resize","cols":120,"rows":30})", true, 120, 30},
        {R"({"rows":3,"cols":4,"type":"resize"})", true, 4, 3},
        {R"({"type":"resize","cols":0,"rows":30})", false, 0, 0},
        {R"({"type":"resize","cols":"80","rows":30})", false, 0, 0},
        {R"({"type":"resize","cols":80})", false, 0, 0},
        {R"({"type":"other","cols":80,"rows":30})", false, 0, 0},
        {R"(["resize",80,30])", false, 0, 0},
        {"ls -l\n", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        terminal::WindowSize size;
        EXPECT_EQ(terminal::ParseResizeMessage(c.data, &size), c.resize) << c.data;
        if (c.resize) {
            EXPECT_EQ(size.cols, c.cols) << c.data;
            EXPECT_EQ(size.rows, c.rows) << c.data;
        }
    }
}

TEST(Terminal, UnknownIdClosesWithoutData) {
    ApiStack stack;
    auto c = attach(stack, "term_0000000000000000");
    ASSERT_TRUE(c);
    auto m = c->read(5s);
    EXPECT_FALSE(m);
    EXPECT_NE(c->close_code(), 1000);
}

TEST(Terminal, ForeignOriginRefused) {
    ApiStack stack;
    open_folder(stack, stack.dir.path());
    std::string id = start(stack, "sh");
    net::Headers h;
    h.set("Origin", "http://evil.example");
    net::WebSocketClient::Refusal refusal;
    auto c = net::WebSocketClient::Dial("127.0.0.1", stack.port(), "/api/terminal/" + id, h, 5s, &refusal);
    EXPECT_FALSE(c);
    EXPECT_EQ(refusal.status, 403);
    EXPECT_EQ(refusal.body, "cross-origin request refused\n");

    h.set("Origin", "http://127.0.0.1:" + std::to_string(stack.port()));
    EXPECT_TRUE(attach(stack, id, h));
}

TEST(Terminal, StartWithoutFolderIsUnavailable) {
    ApiStack stack;
    auto r = post(stack.port(), "/api/terminal/start", "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "terminal unavailable\n");
}

TEST(Terminal, EnvironmentFileOverridesTerminalType) {
    ApiStack stack;
    stack.dir.write("ws/.kilnworth/env", "# comment\n  FOO=1  \nBAR\nTERM=dumb\n");
    open_folder(stack, stack.dir.file("ws"));
    auto c = attach(stack, start(stack, "sh"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write_text("echo \"[$FOO|${BAR-unset}|$TERM]\"\n", 5s));
    std::string seen;
    EXPECT_TRUE(read_until(*c, "[1|unset|dumb]", &seen)) << seen;
}

TEST(Terminal, EnvironmentFileOnlyFromATrustedFolderAndARegularFileInsideIt) {
    ApiStack stack;
    stack.dir.write("outside/env", "FOO=outside\n");
    struct Case {
        std::string name;
        bool trusted;
        std::function<void(const std::string& file)> make;
        std::string want;
    };
    auto text = [&](std::string content) {
        return [content](const std::string& file) { ASSERT_TRUE(write_file_atomic(file, content)); };
    };
    auto link_to = [](std::string target) {
        return [target](const std::string& file) { ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0); };
    };
    const std::vector<Case> cases = {
        {"trusted", true, text("FOO=1\n"), "[1]"},
        // A cloned repository must not set the shell's environment (PROMPT_COMMAND, ENV, ...).
        {"untrusted", false, text("FOO=evil\n"), "[unset]"},
        // Neither may hold the start request.
        {"named pipe", true, [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, "[unset]"},
        {"link to a device", true, link_to("/dev/zero"), "[unset]"},
        {"link outside the folder", true, link_to(stack.dir.file("outside/env")), "[unset]"},
        {"over 64 KiB", true, text("FOO=big\n#" + std::string(64 * 1024, 'x') + "\n"), "[unset]"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string ws = "ws" + std::to_string(i);
        stack.dir.write(ws + "/.kilnworth/keep", "");
        c.make(stack.dir.file(ws + "/.kilnworth/env"));
        open_folder(stack, stack.dir.file(ws), c.trusted);
        auto conn = attach(stack, start(stack, "sh"));
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->write_text("echo \"[${FOO-unset}]\"\n", 5s));
        std::string seen;
        EXPECT_TRUE(read_until(*conn, c.want, &seen)) << seen;
    }
}

TEST(Terminal, ShellFromPreferences) {
    ApiStack stack;
    stack.dir.write("myshell", "#!/bin/sh\necho pref''erred-shell\nexec /bin/sh\n");
    ::chmod(stack.dir.file("myshell").c_str(), 0755);
    stack.cfg.ui.terminal_shell = stack.dir.file("myshell");  // no request is running yet
    open_folder(stack, stack.dir.path());
    auto r = post(stack.port(), "/api/terminal/start", "not json");
    ASSERT_EQ(r.status, 200) << r.body;
    auto c = attach(stack, json::parse(r.body).value("id", ""));
    ASSERT_TRUE(c);
    EXPECT_TRUE(read_until(*c, "preferred-shell"));

    auto bad = post(stack.port(), "/api/terminal/start", R"({"shell":"no-such-shell-here"})");
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.body, "exec: \"no-such-shell-here\": executable file not found in $PATH\n");
}

TEST(Terminal, DefaultShellIsZshWithoutShellVariable) {
    std::string saved = std::getenv("SHELL") ? std::getenv("SHELL") : "";
    ::unsetenv("SHELL");
    auto prog = terminal::ChooseShell("");
    if (!saved.empty()) ::setenv("SHELL", saved.c_str(), 1);
    if (prog) {
        EXPECT_EQ(*prog, "/bin/zsh");
    } else {
        FAIL() << prog.error().message();
    }
}

TEST(Terminal, NothingLeaksAcrossCycles) {
    ApiStack stack;
    open_folder(stack, stack.dir.path());
    auto cycle = [&] {
        std::string id = start(stack, "sh");
        auto c = attach(stack, id);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->write_text("echo o''k\n", 5s));
        ASSERT_TRUE(read_until(*c, "ok"));
        post(stack.port(), "/api/terminal/" + id + "/kill", "");
        ASSERT_TRUE(closed_done(*c));
    };
    cycle();  // warm up the server's own threads
    ASSERT_TRUE(eventually([&] { return count_entries("/proc/self/task") > 0; }));
    size_t fds = count_entries("/proc/self/fd"), threads = count_entries("/proc/self/task");
    for (int i = 0; i < 20; ++i) cycle();
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/fd") <= fds; })) << count_entries("/proc/self/fd");
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/task") <= threads; }))
        << count_entries("/proc/self/task");
}

TEST(Terminal, ManagerDestructorReapsItsShells) {
    TempDir dir;
    std::vector<std::string> ids;
    {
        terminal::Manager m;
        for (int i = 0; i < 3; ++i) {
            auto id = m.Start(dir.path(), "sh");
            ASSERT_TRUE(id) << id.error().message();
        }
        EXPECT_EQ(m.Kill("term_nope").error().message(), "EOF");
    }
    // Every child was waited for: none is left to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace kw::testing

namespace kw::testing {
namespace {

TEST(TerminalLimits, StartsBeyondTheCapAreRefused) {
    config::Config cfg;
    cfg.max_terminals = 2;
    ApiStack stack(cfg);
    open_folder(stack, stack.dir.path());
    std::string first = start(stack, "sh");
    start(stack, "sh");
    auto third = post(stack.port(), "/api/terminal/start", R"({"shell":"sh"})");
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.body, "too many terminals\n");
    // A killed one makes room again.
    EXPECT_EQ(post(stack.port(), "/api/terminal/" + first + "/kill", "").status, 200);
    start(stack, "sh");
}

TEST(TerminalLimits, ShellsNobodyAttachesToAreEnded) {
    ApiStack stack({}, [](api::ServerOptions& o) { o.terminal_idle_timeout = 400ms; });
    open_folder(stack, stack.dir.path());
    std::string lone = start(stack, "sh");
    EXPECT_TRUE(eventually([&] { return !stack.server->handlers().term->Has(lone); }, 5s));
    // While a browser is attached a session lives past the limit; once it leaves, the clock starts.
    std::string kept = start(stack, "sh");
    auto c = attach(stack, kept);
    ASSERT_TRUE(c);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(stack.server->handlers().term->Has(kept));
    c.reset();
    EXPECT_TRUE(eventually([&] { return !stack.server->handlers().term->Has(kept); }, 5s));
}

}  // namespace
}  // namespace kw::testing
