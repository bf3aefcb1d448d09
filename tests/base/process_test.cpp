// Running child processes: capture, exit codes, start failures and cancellation.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <unistd.h>
#include <thread>

#include "base/process.h"
#include "support/child_process.h"

namespace kw::process {
namespace {

int our_zombies() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        FILE* st = ::fopen((e.path() / "stat").c_str(), "r");
        if (!st) continue;
        char state = 0;
        int ppid = 0;
        if (::fscanf(st, "%*d (%*[^)]) %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z') ++n;
        ::fclose(st);
    }
    return n;
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
    struct Case {
        std::string script;
        std::string out, err;
        int code;
        std::string failure;
    };
    const Case cases[] = {
        {"echo hello", "hello\n", "", 0, ""},
        {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3, "exit status 3"},
        {"kill -TERM $$", "", "", -1, "signal: terminated"},
        // More than a pipe holds on both streams at once: only reading both as they fill works.
        {"head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2", std::string(300000, '\0'),
         std::string(300000, '\0'), 0, ""},
    };
    for (const auto& c : cases) {
        auto res = run(Ctx::background(), "sh", {"-c", c.script});
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->out, c.out) << c.script;
        EXPECT_EQ(res->err, c.err) << c.script;
        EXPECT_EQ(res->exit_code, c.code) << c.script;
        EXPECT_EQ(res->failure(), c.failure) << c.script;
    }
}

TEST(Process, InputFolderAndEnvironment) {
    testing::TempDir dir;
    Options opts;
    opts.dir = dir.path();
    opts.env = {{"KW_PROCESS_TEST", "yes"}};
    opts.stdin_text = std::string(200000, 'x');
    auto res = run(Ctx::background(), "sh", {"-c", "pwd; echo $KW_PROCESS_TEST; wc -c"}, opts);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->out, dir.path() + "\nyes\n200000\n");

    // A child that never reads its input does not hold us up.
    opts.stdin_text = std::string(1 << 20, 'x');
    res = run(Ctx::background(), "true", {}, opts);
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->success());
}

TEST(Process, OutputBeyondTheCapIsDroppedWithoutStallingTheChild) {
    Options opts;
    opts.max_output = 1000;
    // Far more than a pipe holds: the child finishes only if the rest is read and dropped.
    auto res = run(Ctx::background(), "sh", {"-c", "head -c 3000000 /dev/zero; echo tail >&2"}, opts);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->success());
    EXPECT_EQ(res->out.size(), 1000u);
    EXPECT_EQ(res->err, "tail\n");
    EXPECT_TRUE(res->truncated);
}

TEST(Process, StartFailures) {
    struct Case {
        std::string program, dir, error;
    };
    const Case cases[] = {
        {"kw-no-such-program", "", "exec: \"kw-no-such-program\": executable file not found in $PATH"},
        {"true", "/no/such/folder", "chdir /no/such/folder: no such file or directory"},
        {"/no/such/program", "", "fork/exec /no/such/program: no such file or directory"},
    };
    for (const auto& c : cases) {
        Options opts;
        opts.dir = c.dir;
        auto res = run(Ctx::background(), c.program, {}, opts);
        ASSERT_FALSE(res) << c.program;
        EXPECT_EQ(res.error().message(), c.error);
    }
    Ctx ended = Ctx::background().with_cancel();
    ended.cancel();
    auto res = run(ended, "true", {});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "context canceled");
}

TEST(Process, EndingTheContextKillsTheWholeGroupAndReaps) {
    testing::TempDir dir;
    Ctx ctx = Ctx::background().with_timeout(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the pipes open; only killing the group ends the wait.
    auto res = run(ctx, "sh", {"-c", "sleep 30 & echo $! > " + dir.file("pid") + "; sleep 30"});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(res->killed_by_ctx);
    EXPECT_EQ(res->failure(), "signal: killed");

    // No zombie of ours is left, and the background sleep is gone too (or a zombie of init's).
    EXPECT_EQ(our_zombies(), 0);
    FILE* f = ::fopen(dir.file("pid").c_str(), "r");
    ASSERT_NE(f, nullptr);
    int grandchild = 0;
    ASSERT_EQ(::fscanf(f, "%d", &grandchild), 1);
    ::fclose(f);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        char state = 0;
        FILE* st = ::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r");
        if (!st) {
            gone = true;
            break;
        }
        if (::fscanf(st, "%*d %*s %c", &state) == 1 && state == 'Z') gone = true;
        ::fclose(st);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kw::process
