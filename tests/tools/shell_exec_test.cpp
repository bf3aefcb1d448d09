// shell_exec: the policy, the output text, the caps, and what happens at the time-out.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/child_process.h"
#include "support/eventually.h"
#include "tools/builtins.h"

namespace kw::tools {
namespace {

using namespace std::chrono_literals;

// Runs real commands through shell_exec and checks the refusals, the text built from both output
// streams, and that no process survives a time-out or a cancelled caller. shell unwraps the outer
// Result and body_of splits the head from the output, since the milliseconds in it differ from run
// to run. The kill tests have the command write its child's process number to a file, which
// read_pid reads and process_gone then looks up under /proc.
ToolResult shell(const ShellConfig& cfg, const Params& p, const Ctx& ctx = Ctx::background()) {
    auto r = shell_exec_tool(cfg)(ctx, p);
    EXPECT_TRUE(r);
    return r ? *r : ToolResult{};
}

// The output without its "[exit N, Tms]\n" head, and N.
std::pair<int, std::string> body_of(const std::string& output) {
    std::smatch m;
    static const std::regex head(R"(^\[exit (-?\d+), \d+ms\]\n)");
    // The value -999 stands for "no head found". It cannot be mistaken for a real code, as a
    // shell's exit status is 0 to 255 and a killed command reports -1.
    if (!std::regex_search(output, m, head)) return {-999, output};
    return {std::stoi(m[1]), m.suffix().str()};
}

TEST(ShellExec, PolicyAndOutput) {
    testing::TempDir dir;
    dir.write("listed.txt", "x");
    ShellConfig cfg;
    // With a cap of 16, standard output keeps 16 bytes and standard error half of that: the 19 and
    // 10 bytes printed below come back as 16 and 8.
    cfg.MaxOutput = 16;
    struct Case {
        nlohmann::json params;
        bool success;
        // Here -999 marks a command that was refused or could not start, so the loop compares no
        // output for it.
        int exit;
        std::string body, error;
    };
    // Blocked words are found anywhere in the command and in either case, so "asphalt" is refused
    // for the "halt" inside it. A non-zero exit clears success but leaves error empty; the code is
    // in the head. The stderr divider appears only when both streams have text.
    const Case cases[] = {
        {{{"command", "ls"}, {"cwd", dir.path()}}, true, 0, "listed.txt\n", ""},
        {{{"command", "pwd"}}, true, 0, "/tmp\n", ""},
        {{{"command", "true"}}, true, 0, "(no output)", ""},
        {{{"command", "echo out; echo err >&2; exit 3"}}, false, 3, "out\n\n--- stderr ---\nerr\n", ""},
        {{{"command", "echo oops >&2"}}, true, 0, "oops\n", ""},
        {{{"command", "printf 0123456789abcdefXYZ; printf 0123456789 >&2"}}, true, 0,
         "0123456789abcdef\n... [output truncated]\n--- stderr ---\n01234567\n... [stderr truncated]", ""},
        {{{"command", "echo asphalt"}}, false, -999, "", "command blocked by policy: contains \"halt\""},
        {{{"command", "  SHUTDOWN -h now"}}, false, -999, "", "command blocked by policy: contains \"shutdown\""},
        {{{"command", "dd if=/dev/zero"}}, false, -999, "", "command blocked by policy: contains \"dd \""},
        {{{"command", 7}}, false, -999, "", "missing 'command' parameter"},
        {{{"command", "true"}, {"cwd", "/no/such/folder"}}, false, -999, "", "chdir /no/such/folder: no such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = shell(cfg, c.params);
        EXPECT_EQ(r.success, c.success) << c.params;
        EXPECT_EQ(r.error, c.error) << c.params;
        if (c.exit == -999) continue;
        auto [code, body] = body_of(r.output);
        EXPECT_EQ(code, c.exit) << c.params;
        EXPECT_EQ(body, c.body) << c.params;
    }

    ShellConfig allow;
    allow.AllowList = {"git", "Echo"};
    // Only error is checked, because a refusal would fill it, while whether a program named Echo
    // exists depends on the machine.
    EXPECT_TRUE(shell(allow, {{"command", "Echo fine"}}).error.empty());  // allowed; it runs as written
    EXPECT_TRUE(shell(allow, {{"command", "echo fine"}}).success);
    EXPECT_EQ(shell(allow, {{"command", "npm test"}}).error, "command \"npm\" not in allow list");
    // Blanks alone are not a missing command: they reach the allow list with an empty first word.
    EXPECT_EQ(shell(allow, {{"command", "   "}}).error, "command \"\" not in allow list");
}

// A zombie counts as gone, since a killed process keeps its /proc entry until its parent collects
// it. The state letter sits two places after the closing bracket, as in "123 (sleep) Z". The
// search runs from the end because the name in brackets may itself contain ")".
bool process_gone(int pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    if (!st) return true;
    std::string line;
    std::getline(st, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Gives 0 while the file is absent or still empty, which lets callers poll until the number is
// there.
int read_pid(const std::string& path) {
    std::ifstream f(path);
    int pid = 0;
    f >> pid;
    return pid;
}

TEST(ShellExec, TimeOutKillsTheWholeGroup) {
    testing::TempDir dir;
    ShellConfig cfg;
    cfg.Timeout = 300ms;
    // The background child keeps the output pipe open and would outlive its shell.
    auto r = shell(cfg, {{"command", "sleep 100 & echo $! > " + dir.file("pid") + "; echo started; wait"}});
    EXPECT_FALSE(r.success);
    auto [code, body] = body_of(r.output);
    EXPECT_EQ(code, -1);
    // What was printed before the kill is kept.
    EXPECT_EQ(body, "started\n");
    int child = read_pid(dir.file("pid"));
    ASSERT_GT(child, 0);
    // Polled, because a process may take a moment to vanish after the signal.
    EXPECT_TRUE(testing::eventually([&] { return process_gone(child); }, 2s));

    // The caller leaving (its context cancelled) ends the command the same way.
    Ctx caller = Ctx::background().with_cancel();
    std::thread leave([&] {
        // Cancels only once the child exists; cancelling earlier could end the run before there
        // was a group to kill.
        testing::eventually([&] { return read_pid(dir.file("pid2")) > 0; }, 5s);
        caller.cancel();
    });
    auto start = Clock::now();
    // The default config is used so that the 300ms limit of cfg cannot be what ends this command.
    auto left = shell(ShellConfig{}, {{"command", "sleep 100 & echo $! > " + dir.file("pid2") + "; wait"}}, caller);
    leave.join();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(left.success);
    EXPECT_TRUE(testing::eventually([&] { return process_gone(read_pid(dir.file("pid2"))); }, 2s));

    // A context that already ended before the start is the time-out's own error.
    Ctx ended = Ctx::background().with_timeout(0ms);
    // The text names the configured 300ms, not the 0ms of the context.
    EXPECT_EQ(shell(cfg, {{"command", "true"}}, ended).error, "command timed out after 300ms");
}

}  // namespace
}  // namespace kw::tools
