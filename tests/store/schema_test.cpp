/*
 * Tests what opening a store does to a file of an earlier layout, and whether a second connection
 * can read the file while the store is in use. The first test builds the older tables through a
 * bare Db, lets Store::Open convert them, then checks rows, keys and indexes before writing,
 * closing and opening again. The second compares what the store wrote with what a read-only
 * connection counts. Both reach behind the store's own methods with raw SQL, run through the two
 * helpers on a borrowed connection.
 */
#include "store/schema.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "base/gotext.h"
#include "store/store.h"
#include "support/child_process.h"

namespace kw::store {
namespace {

using kw::testing::TempDir;

Status exec(Db& db, const std::string& sql) {
    return db.with_conn(Ctx::background(), [&](Conn& c) { return c.exec(sql); });
}

// Returns the first column of the first row. The result starts at -1, which no count in these
// tests expects, so a failed prepare or step cannot pass for a real answer. The failure is also
// reported, but the test goes on.
int64_t count(Db& db, const std::string& sql) {
    int64_t n = -1;
    Status st = db.with_conn(Ctx::background(), [&](Conn& c) -> Status {
        auto s = c.prepare(sql);
        if (!s) return s.error();
        auto row = s->step();
        if (!row) return row.error();
        n = s->column_int64(0);
        return {};
    });
    EXPECT_TRUE(st.ok()) << st.error().message();
    return n;
}

// The layout every build wrote before tasks got keys in creation order, with its four
// indexes, as a running coordinator left it (write-ahead logging on).
constexpr const char* kOlderLayout = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, node_id TEXT, model TEXT,
    prompt TEXT, response TEXT, duration_ms INTEGER, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX idx_events_kind ON events(kind);
CREATE INDEX idx_events_created ON events(created_at);
CREATE TABLE tasks (id TEXT PRIMARY KEY, client_id TEXT, prompt TEXT, status TEXT NOT NULL, model TEXT,
    chain TEXT, worker TEXT, response TEXT, error TEXT, duration_ms INTEGER, plan_json TEXT, trace_json TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX idx_tasks_status ON tasks(status);
CREATE INDEX idx_tasks_created ON tasks(created_at);
CREATE TABLE memos (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, author TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
INSERT INTO tasks (id, client_id, prompt, status, model, chain, worker, response, error, duration_ms, plan_json,
    trace_json, created_at, updated_at) VALUES
  ('ffff000000000001', 'c1', 'p1', 'success', 'm', '', 'ollama:n1', 'r1', '', 10, '{"steps":[]}', '[]',
   '2025-01-01 00:00:01', '2025-01-01 00:00:02'),
  ('0000000000000002', 'c2', 'p2', 'failed', 'm', 'ch', '', '', 'boom', 20, '', '', '2025-01-01 00:00:03',
   '2025-01-01 00:00:04'),
  ('8000000000000003', '', 'p3', 'success', 'm', '', '', 'r3', '', 30, '', '', '2025-01-01 00:00:02',
   '2025-01-01 00:00:02');
INSERT INTO events (kind, model, created_at) VALUES ('chat', 'm', '2025-01-01 00:00:01');
INSERT INTO memos (text) VALUES ('kept');
)sql";

// The three sample rows are inserted with creation times :01, :03 and :02 and with identifiers
// that sort differently, so neither insertion order nor identifier order can be mistaken for
// creation order.
TEST(StoreSchema, AFileOfTheOlderLayoutMovesOnceAndKeepsEveryRow) {
    TempDir dir;
    const std::string path = dir.file("old.db");
    {
        // The inner block ends the bare connection before the store opens the same path, so the
        // store meets a file nobody else holds.
        auto db = Db::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(exec(**db, kOlderLayout).ok());
    }
    auto opened = Store::Open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Store& s = **opened;
    Ctx ctx = Ctx::background();

    auto tasks = s.GetTasks(ctx, 10);
    ASSERT_TRUE(tasks.ok()) << tasks.error().message();
    ASSERT_EQ(tasks->size(), 3u);
    // Newest first, every column as it was.
    EXPECT_EQ((*tasks)[0].id, "0000000000000002");
    EXPECT_EQ((*tasks)[0].error, "boom");
    EXPECT_EQ((*tasks)[0].chain, "ch");
    EXPECT_EQ((*tasks)[1].id, "8000000000000003");
    EXPECT_EQ((*tasks)[2].id, "ffff000000000001");
    EXPECT_EQ((*tasks)[2].worker, "ollama:n1");
    EXPECT_EQ((*tasks)[2].plan_json, R"({"steps":[]})");
    EXPECT_EQ((*tasks)[2].duration_ms, 10);
    EXPECT_EQ(format_rfc3339((*tasks)[2].created_at), "2025-01-01T00:00:01Z");
    EXPECT_EQ(format_rfc3339((*tasks)[2].updated_at), "2025-01-01T00:00:02Z");
    // The keys follow creation, so rows written from now on append after them.
    EXPECT_EQ(count(s.db(), "SELECT seq FROM tasks WHERE id = '0000000000000002'"), 3);
    // The older single-column indexes must be gone after the move, and no object called
    // tasks_ordered may remain in the schema.
    EXPECT_EQ(count(s.db(), "SELECT count(*) FROM sqlite_master WHERE name IN "
                            "('idx_tasks_status', 'idx_events_kind', 'idx_events_created', 'tasks_ordered')"),
              0);
    EXPECT_EQ(s.Recent(ctx, 10)->size(), 1u);
    EXPECT_EQ(s.GetMemos(ctx, 10)->size(), 1u);

    // The identifier still names one task: writing it again overwrites that row.
    ASSERT_TRUE(s.UpsertTask(ctx, Task{.id = "ffff000000000001", .status = "retried"}).ok());
    // One existing identifier goes through UpsertTask and another through RecordTask, so both
    // write paths must find the row by id. Three moved rows plus one new one give four; a
    // duplicate would make it five or more.
    s.RecordTask(Task{.id = "0000000000000002", .status = "recorded"});
    s.RecordTask(Task{.id = "1234567890abcdef", .status = "new"});
    tasks = s.GetTasks(ctx, 10);
    ASSERT_TRUE(tasks.ok());
    ASSERT_EQ(tasks->size(), 4u);
    EXPECT_EQ((*tasks)[0].id, "1234567890abcdef");
    EXPECT_EQ(count(s.db(), "SELECT count(*) FROM tasks WHERE status IN ('retried', 'recorded')"), 2);
    s.Close();

    // A second open has nothing to move and changes nothing.
    auto again = Store::Open(path);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ((*again)->GetTasks(ctx, 10)->size(), 4u);
}

TEST(StoreSchema, OutsideReadersOpenTheFileWhileTheStoreWrites) {
    TempDir dir;
    auto opened = Store::Open(dir.file("kw.db"));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Store& s = **opened;
    for (int i = 0; i < 10; ++i) s.RecordTask(Task{.id = "t" + std::to_string(i), .status = "success"});
    // RecordTask reports no result here, so this read is what confirms the ten rows are in the
    // database before the outside connection counts them.
    ASSERT_EQ(s.GetTasks(Ctx::background(), 100)->size(), 10u);

    // What the sqlite3 shell does: its own connection, reading while the store goes on.
    auto outside = Db::Open(dir.file("kw.db"), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(outside.ok()) << outside.error().message();
    EXPECT_EQ(count(**outside, "SELECT count(*) FROM tasks"), 10);
    // The outside connection stays open across this write. Its earlier count has finished, so the
    // next one starts a new read and must see the event.
    s.RecordEvent(Event{.kind = "chat"});
    ASSERT_EQ(s.Recent(Ctx::background(), 10)->size(), 1u);
    EXPECT_EQ(count(**outside, "SELECT count(*) FROM events"), 1);
}

}  // namespace
}  // namespace kw::store
