// The database file layer that gathers a commit's log writes: whatever it gathers must reach
// the file by the time SQLite reports the commit, in the right order, and a write that
// fails must fail that commit and no other.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "store/sqlite.h"
#include "store/store.h"
#include "support/child_process.h"

namespace kw::store {
namespace {

using kw::testing::TempDir;

// Opened the way the store opens its file: the log, one process, commits not flushed to disk.
std::unique_ptr<Db> open_logged(const std::string& path) {
    auto db = Db::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!db) return nullptr;
    Status st = (*db)->with_conn(Ctx::background(), [](Conn& c) {
        return c.exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    });
    return st ? std::move(*db) : nullptr;
}

Status exec(Db& db, const std::string& sql) {
    return db.with_conn(Ctx::background(), [&](Conn& c) { return c.exec(sql); });
}

// One line of text from SQLite's own file layer, read after the writer is gone.
std::string read_back(const std::string& path, const std::string& sql) {
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            h, sql.c_str(),
            [](void* o, int n, char** values, char**) {
                auto* text = static_cast<std::string*>(o);
                for (int i = 0; i < n; ++i) *text += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
                return 0;
            },
            &out, nullptr);
    }
    sqlite3_close_v2(h);
    return out;
}

// Runs `body` in a forked child and returns its exit status (128+N for signal N).
template <class F>
int in_child(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(WalCoalescing, LargeTransactionsWithSpilledPagesReadBackIntact) {
    TempDir dir;
    const std::string path = dir.file("big.db");
    {
        auto db = open_logged(path);
        ASSERT_TRUE(db);
        // A page cache of eight pages spills during the transaction, and pages spilled more
        // than once are rewritten in place in the log; 3,000 rows of 2 KB are far more than
        // one write of the layer carries.
        ASSERT_TRUE(exec(*db, "PRAGMA cache_size=8; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"));
        ASSERT_TRUE(exec(*db,
                         "BEGIN; "
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                         "INSERT INTO t SELECT i, printf('%02000d', i) FROM n; "
                         "UPDATE t SET v = printf('%01500d', k * 7) WHERE k % 2 = 0; "
                         "COMMIT;"));
        // Many small commits after the big one.
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(exec(*db, "UPDATE t SET v = 'small " + std::to_string(i) + "' WHERE k = " +
                                      std::to_string(i + 1)));
    }
    EXPECT_EQ(read_back(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(read_back(path, "SELECT count(*), sum(length(v)) FROM t"),
              "3000|" + std::to_string((1500 - 25) * 2000 + (1500 - 25) * 1500 + 10 * 7 + 40 * 8));
    EXPECT_EQ(read_back(path, "SELECT v FROM t WHERE k = 50"), "small 49");
    EXPECT_EQ(read_back(path, "SELECT v = printf('%01500d', 2800 * 7) FROM t WHERE k = 2800"), "1");
    EXPECT_EQ(read_back(path, "SELECT v = printf('%02000d', 2801) FROM t WHERE k = 2801"), "1");
}

TEST(WalCoalescing, AcknowledgedWritesSurviveTheProcessBeingKilled) {
    TempDir dir;
    const std::string path = dir.file("kw.db");
    int status = in_child([&] {
        auto s = Store::Open(path);
        if (!s) _exit(2);
        Ctx ctx = Ctx::background();
        if (!(*s)->AddMemo(ctx, "kept", "test")) _exit(3);
        Task t;
        t.id = "0a1b2c3d4e5f6789";
        t.status = "success";
        (*s)->RecordTask(t);
        if (!(*s)->GetTasks(ctx, 1)) _exit(4);  // waits for the writer
        ::raise(SIGKILL);                        // no close, no chance to write anything later
    });
    ASSERT_EQ(status, 128 + SIGKILL);
    auto s = Store::Open(path);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto memos = (*s)->GetMemos(Ctx::background(), 10);
    ASSERT_TRUE(memos.ok());
    ASSERT_EQ(memos->size(), 1u);
    EXPECT_EQ(memos->front().text, "kept");
    auto tasks = (*s)->GetTasks(Ctx::background(), 10);
    ASSERT_TRUE(tasks.ok());
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ(tasks->front().id, "0a1b2c3d4e5f6789");
}

TEST(WalCoalescing, AWriteThatFailsFailsItsCommitAndKeepsTheEarlierOnes) {
    TempDir dir;
    const std::string path = dir.file("full.db");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child may write no file past 256 KiB: the log hits that limit partway through
    // some commit.
    int status = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{256 << 10, 256 << 10};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        auto db = open_logged(path);
        if (!db || !exec(*db, "CREATE TABLE t(v TEXT)")) _exit(3);
        int committed = 0;
        std::string failure;
        for (; committed < 1000; ++committed) {
            Status st = exec(*db, "INSERT INTO t VALUES (printf('%010000d', 1))");
            if (!st) {
                failure = st.error().message();
                break;
            }
        }
        std::string report = std::to_string(committed) + " " + failure;
        _exit(::write(fds[1], report.data(), report.size()) > 0 ? 0 : 4);
    });
    ::close(fds[1]);
    char buf[256] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ASSERT_EQ(status, 0);
    ASSERT_GT(n, 0);
    const std::string report(buf, static_cast<size_t>(n));
    const int committed = std::stoi(report);
    ASSERT_GT(committed, 0);
    ASSERT_LT(committed, 1000) << "no write ever failed";
    EXPECT_NE(report.find("disk"), std::string::npos) << report;  // "disk I/O error" or "... disk is full"
    EXPECT_EQ(read_back(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(read_back(path, "SELECT count(*) FROM t"), std::to_string(committed));
}

}  // namespace
}  // namespace kw::store
