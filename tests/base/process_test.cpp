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

// Whether the process whose id is in `pid_file` ends (or is a zombie left to init) soon.
bool grandchild_ends(const std::string& pid_file) {
    FILE* f = ::fopen(pid_file.c_str(), "r");
    int pid = 0;
    bool read = f && ::fscanf(f, "%d", &pid) == 1;
    if (f) ::fclose(f);
    if (!read) return false;
    for (int i = 0; i < 100; ++i) {
        char state = 0;
        FILE* st = ::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!st) return true;
        bool zombie = ::fscanf(st, "%*d %*s %c", &state) == 1 && state == 'Z';
        ::fclose(st);
        if (zombie) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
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

long peak_rss_kb() {
    FILE* f = ::fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (f && ::fgets(line, sizeof line, f))
        if (::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    if (f) ::fclose(f);
    return kb;
}

TEST(Process, CappedOutputIsReadAndDropped) {
    Options opts;
    opts.max_out = 65536;
    opts.max_err = 10;
    long before = peak_rss_kb();
    // Half a gigabyte through the pipe: kept, it would show in our peak memory.
    auto res = run(Ctx::background(), "sh", {"-c", "head -c 536870912 /dev/zero; echo 0123456789abc >&2"}, opts);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->success());
    EXPECT_EQ(res->out.size(), 65536u);
    EXPECT_TRUE(res->out_truncated);
    EXPECT_EQ(res->err, "0123456789");
    EXPECT_TRUE(res->err_truncated);
    EXPECT_LT(peak_rss_kb() - before, 64 * 1024);

    opts.max_out = 3;
    res = run(Ctx::background(), "printf", {"abc"}, opts);
    EXPECT_EQ(res->out, "abc");
    EXPECT_FALSE(res->out_truncated);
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
    EXPECT_TRUE(grandchild_ends(dir.file("pid")));
}

TEST(Process, ChildSpokenToOverPipes) {
    auto child = Child::start("sh", {"-c", "head -c 5; echo bye >&2; exit 4"});
    ASSERT_TRUE(child) << child.error().message();
    Child& c = **child;
    ASSERT_TRUE(c.write_all(Ctx::background(), "hello").ok());
    auto read_all = [&](bool err) {
        std::string got;
        char buf[64];
        for (;;) {
            auto n = err ? c.read_err(buf, sizeof buf) : c.read_out(buf, sizeof buf);
            if (!n || *n == 0) return got;
            got.append(buf, *n);
        }
    };
    EXPECT_EQ(read_all(false), "hello");
    EXPECT_EQ(read_all(true), "bye\n");
    EXPECT_TRUE(c.ended_within(std::chrono::seconds(5)));
    EXPECT_EQ(c.wait().failure(), "exit status 4");
    EXPECT_EQ(c.wait().exit_code, 4);  // reaped once, the outcome kept
    auto late = c.write_all(Ctx::background(), "more");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "write |1: file already closed");
    EXPECT_EQ(our_zombies(), 0);

    auto missing = Child::start("kw-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "exec: \"kw-no-such-program\": executable file not found in $PATH");
}

TEST(Process, KillingAChildEndsItsGroupAndWakesEveryWait) {
    testing::TempDir dir;
    // The grandchild holds the output open; it must not hold up the reader.
    auto child = Child::start("sh", {"-c", "sleep 30 & echo $! > " + dir.file("pid") + "; exec sleep 30"});
    ASSERT_TRUE(child) << child.error().message();
    Child& c = **child;
    EXPECT_FALSE(c.ended_within(std::chrono::milliseconds(100)));
    std::thread reader([&] {
        char buf[16];
        while (true) {
            auto n = c.read_out(buf, sizeof buf);
            if (!n || *n == 0) break;
        }
    });
    // A child that does not read: a write is bounded by its context.
    std::string big(1 << 20, 'x');
    auto blocked = c.write_all(Ctx::background().with_timeout(std::chrono::milliseconds(200)), big);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "context deadline exceeded");

    auto start = std::chrono::steady_clock::now();
    c.kill();
    reader.join();
    EXPECT_EQ(c.wait().failure(), "signal: killed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    c.kill();  // again, after the reaping: nothing happens
    EXPECT_EQ(our_zombies(), 0);
    EXPECT_TRUE(grandchild_ends(dir.file("pid")));
}

}  // namespace
}  // namespace kw::process
