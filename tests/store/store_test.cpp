/*
 * Tests the store from end to end against real files: direct writes and reads, records handed to a
 * background writer, opening good and damaged files, retention, cancellation, JSON and timestamp
 * parsing. Most tests use a fixture that opens a store in a fresh directory; those about opening
 * manage their own files. Recorded tasks and events are checked through a later read or a reopen,
 * because recording gives no status back. Several tests take the store's connection with acquire
 * or with_conn, either to run raw SQL or to block other users of it, and must release it before
 * reading through the store.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/gotext.h"
#include "support/child_process.h"

namespace kw::store {
namespace {

using namespace std::chrono_literals;
using kw::testing::TempDir;

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened yields an
// empty string, not an error.
std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Every schema object with its definition, to show that an open changed nothing.
std::string schema_of(Db& db) {
    // Sorting by name makes two results comparable as plain text. The loop ends at the first step
    // that reports no row, and a failure part way leaves what was gathered so far and fails the
    // test.
    std::string out;
    Status st = db.with_conn(Ctx::background(), [&](Conn& c) -> Status {
        auto s = c.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY name");
        if (!s) return s.error();
        for (;;) {
            auto row = s->step();
            if (!row) return row.error();
            if (!*row) return {};
            out += s->column_text(0) + " " + s->column_text(1) + " " + s->column_text(2) + "\n";
        }
    });
    EXPECT_TRUE(st.ok()) << st.error().message();
    return out;
}

// Runs raw SQL on the store's own connection, for rows and values the store's methods would not
// write. One string may hold several statements.
Status exec(Db& db, const std::string& sql) {
    return db.with_conn(Ctx::background(), [&](Conn& c) { return c.exec(sql); });
}

// Gives each test its own directory and an open store. If the open fails, the fatal assertion in
// SetUp keeps the test body from running on a null store.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = Store::Open(dir.file("kw.db"));
        ASSERT_TRUE(s.ok()) << s.error().message();
        store = std::move(*s);
    }

    // Members are destroyed in reverse order, so the store goes before the directory object that
    // its file lives in.
    TempDir dir;
    std::unique_ptr<Store> store;
    Ctx ctx = Ctx::background();
};

TEST_F(StoreTest, EventsComeBackNewestFirstWithinLimit) {
    // Writes models m1 to m3 with durations 10, 20 and 30. With the node event after them the ids
    // run 1 to 4, so newest first puts m3 at index 1 and m1 at index 3.
    for (int i = 1; i <= 3; ++i) {
        Event e;
        e.kind = "chat";
        e.model = "m" + std::to_string(i);
        e.duration_ms = i * 10;
        ASSERT_TRUE(store->Log(ctx, e).ok());
    }
    ASSERT_TRUE(store->Log(ctx, Event{.kind = "node_register", .node_id = "n1", .prompt = "p", .response = "r"}).ok());

    auto all = store->Recent(ctx, 10);
    ASSERT_TRUE(all.ok()) << all.error().message();
    ASSERT_EQ(all->size(), 4u);
    EXPECT_EQ((*all)[0].id, 4);
    EXPECT_EQ((*all)[0].node_id, "n1");
    EXPECT_EQ((*all)[0].prompt, "p");
    EXPECT_EQ((*all)[0].response, "r");
    EXPECT_EQ((*all)[1].model, "m3");
    EXPECT_EQ((*all)[1].duration_ms, 30);
    EXPECT_EQ((*all)[3].model, "m1");
    // created_at is the database's clock, read back as UTC.
    auto age = std::chrono::system_clock::now() - (*all)[0].created_at;
    // The database's default timestamp has whole seconds, so an exact match is impossible. Five
    // seconds absorbs that and a slow run, yet a time zone mistake of an hour would still show.
    EXPECT_LT(std::chrono::abs(age), 5s);

    // Of ids 4, 3, 2 and 1 a limit of two must keep 4 and 3: the limit cuts the oldest, not the
    // newest.
    auto two = store->Recent(ctx, 2);
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].id, 3);

    // Empty strings are stored as such, never as NULL.
    Status st = store->db().with_conn(ctx, [](Conn& c) -> Status {
        auto s = c.prepare("SELECT count(*) FROM events WHERE node_id IS NULL OR prompt IS NULL");
        if (!s) return s.error();
        EXPECT_TRUE(s->step().value());
        EXPECT_EQ(s->column_int64(0), 0);
        return {};
    });
    EXPECT_TRUE(st.ok());
}

TEST_F(StoreTest, UpsertKeepsCreatedAtAndRefreshesEverythingElse) {
    // The timestamps set below lie one year after the epoch, far from the current time, so they
    // would be noticed if they reached the row.
    Task t{.id = "0a1b2c3d4e5f6789", .client_id = "c", .prompt = "p", .status = "running", .model = "m"};
    // The record's own timestamps are never written.
    t.created_at = t.updated_at = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365));
    ASSERT_TRUE(store->UpsertTask(ctx, t).ok());
    // Age the row so that a refreshed updated_at is visibly later.
    ASSERT_TRUE(exec(store->db(), "UPDATE tasks SET created_at = '2020-01-02 03:04:05', "
                                  "updated_at = '2020-01-02 03:04:05'")
                    .ok());

    // Most fields change, and client_id goes from a value to empty. That last one shows that an
    // update stores an empty string rather than treating it as "leave alone".
    t.status = "done";
    t.response = "answer";
    t.error = "e";
    t.duration_ms = 1500;
    t.plan_json = R"({"steps":[]})";
    t.trace_json = "[]";
    t.client_id = "";
    ASSERT_TRUE(store->UpsertTask(ctx, t).ok());

    auto tasks = store->GetTasks(ctx, 10);
    ASSERT_TRUE(tasks.ok()) << tasks.error().message();
    ASSERT_EQ(tasks->size(), 1u);
    const Task& got = (*tasks)[0];
    // Creation time must still be the aged 2020 value, while updated_at must have moved to now.
    // Without the ageing above both would lie within the same few seconds and prove nothing.
    EXPECT_EQ(format_rfc3339(got.created_at), "2020-01-02T03:04:05Z");
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - got.updated_at), 5s);
    EXPECT_EQ(got.status, "done");
    EXPECT_EQ(got.response, "answer");
    EXPECT_EQ(got.error, "e");
    EXPECT_EQ(got.duration_ms, 1500);
    EXPECT_EQ(got.plan_json, R"({"steps":[]})");
    EXPECT_EQ(got.trace_json, "[]");
    EXPECT_EQ(got.client_id, "");
    EXPECT_EQ(got.prompt, "p");
}

TEST_F(StoreTest, TasksNewestFirstAndNullColumnsReadEmpty) {
    // Raw SQL leaves the unnamed columns NULL, which is how this test gets rows to read that carry
    // no client, trace, duration or author.
    ASSERT_TRUE(exec(store->db(), "INSERT INTO tasks (id, status, created_at) VALUES "
                                  "('old', 'done', '2024-01-01 00:00:00'), ('new', 'queued', '2025-01-01 00:00:00');"
                                  "INSERT INTO memos (text) VALUES ('no author');")
                    .ok());
    auto tasks = store->GetTasks(ctx, 1);
    ASSERT_TRUE(tasks.ok()) << tasks.error().message();
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ((*tasks)[0].id, "new");
    EXPECT_EQ((*tasks)[0].client_id, "");
    EXPECT_EQ((*tasks)[0].trace_json, "");
    // A NULL number reads as zero, just as a NULL text reads as an empty string.
    EXPECT_EQ((*tasks)[0].duration_ms, 0);

    auto memos = store->GetMemos(ctx, 10);
    ASSERT_TRUE(memos.ok());
    ASSERT_EQ(memos->size(), 1u);
    EXPECT_EQ((*memos)[0].author, "");
}

TEST_F(StoreTest, MemosNewestFirstAndDeleteById) {
    auto a = store->AddMemo(ctx, "a", "ann");
    auto b = store->AddMemo(ctx, "b", "");
    auto c = store->AddMemo(ctx, "c", "carl");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    // Deletes the middle memo, so the remaining two must come back as c and then a, with neither
    // neighbour touched.
    ASSERT_TRUE(store->DeleteMemo(ctx, *b).ok());
    ASSERT_TRUE(store->DeleteMemo(ctx, 999999).ok());  // nothing to delete is fine

    auto memos = store->GetMemos(ctx, 10);
    ASSERT_TRUE(memos.ok());
    ASSERT_EQ(memos->size(), 2u);
    EXPECT_EQ((*memos)[0].id, *c);
    EXPECT_EQ((*memos)[0].author, "carl");
    EXPECT_EQ((*memos)[1].text, "a");
    auto one = store->GetMemos(ctx, 1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->size(), 1u);
}

// Compares whole encoded strings, so key order, spelling and the closing newline are all part of
// what is checked.
TEST(StoreJson, KeysOrderAndOmittedEmpties) {
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1777627800));  // 2026-05-01T09:30:00Z
    // Event keys are capitalised, and empty fields such as NodeID still appear as "".
    Event e{.id = 7, .kind = "chat", .model = "m", .duration_ms = 12, .created_at = at};
    EXPECT_EQ(json::encode(to_json(e)),
              R"({"ID":7,"Kind":"chat","NodeID":"","Model":"m","Prompt":"","Response":"","DurationMs":12,)"
              R"("CreatedAt":"2026-05-01T09:30:00Z"})"
              "\n");

    // A task leaves out error, plan_json and trace_json while they are empty, but keeps other
    // empty fields such as client_id. Filling those three in makes them appear at fixed places:
    // error before duration_ms, the two JSON texts after it.
    Task t{.id = "x", .status = "done", .duration_ms = 3, .created_at = at, .updated_at = at};
    EXPECT_EQ(json::encode(to_json(t)),
              R"({"id":"x","client_id":"","prompt":"","status":"done","model":"","chain":"","worker":"",)"
              R"("response":"","duration_ms":3,"created_at":"2026-05-01T09:30:00Z","updated_at":"2026-05-01T09:30:00Z"})"
              "\n");
    t.error = "boom";
    // The plan and trace are encoded as JSON strings, not embedded as nested objects.
    t.plan_json = "{}";
    t.trace_json = "[]";
    EXPECT_EQ(json::encode(to_json(t)),
              R"({"id":"x","client_id":"","prompt":"","status":"done","model":"","chain":"","worker":"",)"
              R"("response":"","error":"boom","duration_ms":3,"plan_json":"{}","trace_json":"[]",)"
              R"("created_at":"2026-05-01T09:30:00Z","updated_at":"2026-05-01T09:30:00Z"})"
              "\n");

    // In a memo only the empty author is left out.
    EXPECT_EQ(json::encode(to_json(Memo{.id = 1, .text = "hi", .created_at = at})),
              R"({"id":1,"text":"hi","created_at":"2026-05-01T09:30:00Z"})"
              "\n");
    EXPECT_EQ(json::encode(to_json(Memo{.id = 1, .text = "hi", .author = "a", .created_at = at})),
              R"({"id":1,"text":"hi","author":"a","created_at":"2026-05-01T09:30:00Z"})"
              "\n");
}

TEST(StoreOpen, ExistingFileKeepsItsDataAndGainsOnlyMissingTables) {
    TempDir dir;
    const std::string path = dir.file("old.db");
    {
        // A file from an older build: only the memo table, with a row, and a table of
        // someone else's.
        auto db = Db::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(exec(**db,
                         "CREATE TABLE memos (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, "
                         "author TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
                         "INSERT INTO memos (text, author, created_at) VALUES ('kept', 'me', '2023-03-04 05:06:07');"
                         "CREATE TABLE sessions (id TEXT);")
                        .ok());
    }
    // Declared outside the block so that it outlives the first store and can be compared with the
    // schema after the second open.
    std::string first_schema;
    {
        auto s = Store::Open(path);
        ASSERT_TRUE(s.ok()) << s.error().message();
        auto memos = (*s)->GetMemos(Ctx::background(), 10);
        ASSERT_TRUE(memos.ok());
        ASSERT_EQ(memos->size(), 1u);
        EXPECT_EQ((*memos)[0].text, "kept");
        EXPECT_EQ(format_rfc3339((*memos)[0].created_at), "2023-03-04T05:06:07Z");
        // The file began without an events table, so a successful Log shows that the open created
        // it.
        ASSERT_TRUE((*s)->Log(Ctx::background(), Event{.kind = "chat"}).ok());
        first_schema = schema_of((*s)->db());
        // The unrelated sessions table must survive, and the index on tasks must have been added.
        EXPECT_NE(first_schema.find("table sessions"), std::string::npos);
        EXPECT_NE(first_schema.find("index idx_tasks_created"), std::string::npos);
        (*s)->Close();
    }
    auto again = Store::Open(path);
    ASSERT_TRUE(again.ok()) << again.error().message();
    // Names and definitions must match to the character, so a second open may neither add nor
    // rewrite any schema object.
    EXPECT_EQ(schema_of((*again)->db()), first_schema);
    auto events = (*again)->Recent(Ctx::background(), 10);
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(events->size(), 1u);
    // Write-ahead logging is in force.
    Status st = (*again)->db().with_conn(Ctx::background(), [](Conn& c) -> Status {
        auto s = c.prepare("PRAGMA journal_mode");
        EXPECT_TRUE(s.ok() && s->step().value());
        EXPECT_EQ(s->column_text(0), "wal");
        return {};
    });
    EXPECT_TRUE(st.ok());
}

TEST(StoreOpen, MissingFolderFailsWithoutCreatingIt) {
    TempDir dir;
    // SQLite can create a missing file but not a missing parent folder. The store must report that
    // and not make the folder itself.
    auto s = Store::Open(dir.file("nope/kw.db"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "configure sqlite: unable to open database file: no such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.file("nope")));
}

TEST(StoreOpen, FileThatIsNotADatabaseFailsAndStaysUntouched) {
    // The length of 16 is given explicitly because a plain C string would end at the zero byte and
    // lose it. The rest fills the content up to 4096 bytes.
    std::string header_then_garbage = std::string("SQLite format 3\0", 16) + std::string(4096 - 16, '\x5a');
    std::string pages(8192, '\0');
    // Fills two times 4096 bytes with a repeating pattern (7, 38, 69 and so on), so this content
    // has no database header at all.
    for (size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<char>(i * 31 + 7);
    // A real database whose schema page is ruined: its header reads fine, so only reading
    // the schema shows the damage, and switching the journal mode first would rewrite it.
    std::string ruined_schema;
    {
        TempDir dir;
        {
            auto db = Db::Open(dir.file("real.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            ASSERT_TRUE(db.ok());
            ASSERT_TRUE(exec(**db, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('a');").ok());
        }
        // Read only after the inner block has ended the connection, so the bytes are those of a
        // finished file.
        ruined_schema = read_bytes(dir.file("real.db"));
        // Guards the fill below, which writes up to offset 4096 and would run past the end of a
        // shorter string.
        ASSERT_GT(ruined_schema.size(), 4096u);
        // Starts at 100 because the database header takes the first 100 bytes. Leaving it intact
        // makes the damage show only once the schema is read.
        std::fill(ruined_schema.begin() + 100, ruined_schema.begin() + 4096, '\xff');
    }
    const std::string contents[] = {"not a database\n", pages, header_then_garbage, ruined_schema};
    for (const auto& content : contents) {
        // Each content gets a new directory, so side files from one failed open cannot affect the
        // checks on the next.
        TempDir dir;
        dir.write("kw.db", content);
        auto s = Store::Open(dir.file("kw.db"));
        ASSERT_FALSE(s.ok()) << "opened a file of " << content.size() << " bytes";
        // Searching backwards from position 0 can only match at the start, so this checks the
        // prefix. The rest of the message varies with the damage.
        EXPECT_EQ(s.error().message().rfind("configure sqlite: ", 0), 0u) << s.error().message();
        // The failed open must leave the file byte for byte as it was, and the next checks require
        // that no log or journal is left beside it.
        EXPECT_EQ(read_bytes(dir.file("kw.db")), content);
        EXPECT_FALSE(std::filesystem::exists(dir.file("kw.db-wal")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("kw.db-journal")));
    }
    TempDir dir;
    dir.write("kw.db", "not a database\n");
    EXPECT_EQ(Store::Open(dir.file("kw.db")).error().message(), "configure sqlite: file is not a database");
}

TEST_F(StoreTest, ConcurrentInsertsAllLand) {
    constexpr int kWriters = 100;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] {
            // The index is captured by value because the loop changes it while threads start.
            // Failures are counted atomically and judged after the join.
            if (!store->AddMemo(ctx, "memo " + std::to_string(i), "w").ok()) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto memos = store->GetMemos(ctx, 1000);
    ASSERT_TRUE(memos.ok());
    // The set reaches 100 only if every text from "memo 0" to "memo 99" is present. The read limit
    // of 1000 is well above that, so it cannot hide or cause a shortfall.
    std::set<std::string> texts;
    for (const auto& m : *memos) texts.insert(m.text);
    EXPECT_EQ(texts.size(), static_cast<size_t>(kWriters));
}

TEST_F(StoreTest, RecordedTasksAndEventsAreReadBackAndSurviveClose) {
    constexpr int kRequests = 64;
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i)
        threads.emplace_back([&, i] {
            // Every thread records one task and one event, so the two kinds reach the writer
            // interleaved from many callers.
            store->RecordTask(Task{.id = "t" + std::to_string(i), .status = "success"});
            store->RecordEvent(Event{.kind = "chat", .model = "m" + std::to_string(i)});
        });
    for (auto& t : threads) t.join();
    // A read right after the records sees every one of them.
    auto tasks = store->GetTasks(ctx, 1000);
    ASSERT_TRUE(tasks.ok());
    EXPECT_EQ(tasks->size(), static_cast<size_t>(kRequests));
    auto events = store->Recent(ctx, 1000);
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(events->size(), static_cast<size_t>(kRequests));

    // The same task recorded twice is one row with the later outcome.
    store->RecordTask(Task{.id = "t0", .status = "failed", .error = "late"});
    store->RecordEvent(Event{.kind = "chat", .model = "last"});
    // No read comes between the last records and this call, so the reopened file can hold them
    // only if closing waits for pending writes.
    store->Close();
    auto reopened = Store::Open(dir.file("kw.db"));
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    auto after = (*reopened)->GetTasks(ctx, 1000);
    ASSERT_TRUE(after.ok());
    // Still 64 tasks, not 65: the second record of t0 replaced its row.
    EXPECT_EQ(after->size(), static_cast<size_t>(kRequests));
    for (const auto& t : *after) {
        if (t.id != "t0") continue;
        EXPECT_EQ(t.error, "late");
    }
    EXPECT_EQ((*reopened)->Recent(ctx, 1)->front().model, "last");

    // A store that goes without being closed still writes what was waiting.
    (*reopened)->RecordEvent(Event{.kind = "chat", .model = "unclosed"});
    // Destroys the store without calling Close, straight after a record, so the destructor has to
    // write it out. The next open then looks for it.
    reopened->reset();
    auto again = Store::Open(dir.file("kw.db"));
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ((*again)->Recent(ctx, 1)->front().model, "unclosed");
}

// The writer copies the log back into the file on its own, between batches: without that
// (SQLite's own copying is off) the file would stay at its first pages however much is
// written.
TEST_F(StoreTest, TheWriterCopiesTheLogBackIntoTheFile) {
    // Taken before any records, so the growth measured later comes from this test's writes alone.
    const auto size_before = std::filesystem::file_size(dir.file("kw.db"));
    const std::string big(1000, 'x');
    // 2000 prompts of 1000 bytes make 2,000,000 bytes of text. The file can grow by more than that
    // only if the log's pages really were copied back.
    for (int i = 0; i < 2000; ++i) store->RecordTask(Task{.id = "t" + std::to_string(i), .prompt = big, .status = "s"});
    // Confirms that all rows are written before the polling starts, so a slow writer is not
    // mistaken for missing copying.
    ASSERT_EQ(store->GetTasks(ctx, 5000)->size(), 2000u);
    bool copied = false;
    // The copying happens in the background at no fixed moment, so the size is polled: 500 tries
    // of 20 ms give it about ten seconds.
    for (int i = 0; i < 500 && !copied; ++i) {
        copied = std::filesystem::file_size(dir.file("kw.db")) > size_before + 2'000'000;
        if (!copied) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(copied);
}

// A writer that cannot write (here: the connection is held elsewhere) makes callers wait
// only once far behind, and only for a bounded time; every record is written in the end,
// and the waits are counted.
TEST_F(StoreTest, AWriterFarBehindMakesCallersWaitBoundedlyAndLosesNothing) {
    constexpr int kRoom = 65536;
    {
        // Holding the connection keeps the writer from writing. It must be released at the end of
        // the block, since the read after it needs the same connection.
        auto held = store->db().acquire(ctx);
        ASSERT_TRUE(held.ok());
        // The writer takes the first record and is stuck writing it; the rest fill its room.
        store->RecordEvent(Event{.kind = "chat"});
        // Gives the writer time to take the first record out of the queue, so the loop below can
        // fill the whole room.
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < kRoom; ++i) store->RecordEvent(Event{.kind = "chat"});
        // From here on every caller waits, a second at most, and is counted.
        auto start = Clock::now();
        store->RecordEvent(Event{.kind = "chat", .model = "waited"});
        // The limit is loose on purpose: it tells a bounded wait from an endless one without
        // failing on a slow machine.
        EXPECT_LT(Clock::now() - start, 10s);
        // At least one, not exactly one: if the writer was late taking the first record, a call in
        // the loop may have waited too.
        EXPECT_GE(store->record_waits(), 1u);
    }
    auto events = store->Recent(ctx, 2 * kRoom);
    ASSERT_TRUE(events.ok());
    // One record held by the writer, 65536 filling the room and one that waited make 65538, so
    // none was dropped.
    EXPECT_EQ(events->size(), static_cast<size_t>(kRoom + 2));
    EXPECT_EQ(events->front().model, "waited");
}

TEST(StoreRetention, RecordsOlderThanTheRetentionAreDeletedAndNewerOnesKept) {
    TempDir dir;
    Ctx ctx = Ctx::background();
    {
        auto s = Store::Open(dir.file("kw.db"));
        ASSERT_TRUE(s.ok());
        // The old rows carry explicit dates from 2001, while the new ones take the current time by
        // default. They are written through a store opened without a retention setting.
        ASSERT_TRUE(exec((*s)->db(),
                         "INSERT INTO tasks (id, status, created_at) VALUES ('old', 'done', '2001-01-01 00:00:00');"
                         "INSERT INTO events (kind, created_at) VALUES ('chat', '2001-01-01 00:00:00');"
                         "INSERT INTO tasks (id, status) VALUES ('new', 'done');"
                         "INSERT INTO events (kind, model) VALUES ('chat', 'new');")
                        .ok());
    }
    auto s = Store::Open(dir.file("kw.db"), {.retention = std::chrono::hours(24)});
    ASSERT_TRUE(s.ok());
    bool expired = false;
    for (int i = 0; i < 500 && !expired; ++i) {
        // Both tables must be down to one row. Deletion runs beside the reads, so the condition is
        // polled for about ten seconds rather than checked once.
        expired = (*s)->GetTasks(ctx, 10)->size() == 1 && (*s)->Recent(ctx, 10)->size() == 1;
        if (!expired) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(expired);
    EXPECT_EQ((*s)->GetTasks(ctx, 10)->front().id, "new");
    EXPECT_EQ((*s)->Recent(ctx, 10)->front().model, "new");
}

TEST_F(StoreTest, EndedContextStopsWaitingForTheConnection) {
    Ctx done = Ctx::background().with_cancel();
    done.cancel();
    // The connection is free here, so the error comes from the context having ended before the
    // call.
    EXPECT_EQ(store->GetMemos(done, 1).error().message(), "context canceled");

    // A placeholder that the thread overwrites. If the call never stored its result, the final
    // check would show "not run" instead of the cancellation.
    Result<std::vector<Memo>> result = Error("not run");
    {
        auto held = store->db().acquire(ctx);
        ASSERT_TRUE(held.ok());
        Ctx waiter = Ctx::background().with_cancel();
        std::atomic<bool> returned{false};
        // The result is written before the flag and read by the test only after the join, so the
        // two threads never touch it at once.
        std::thread t([&] {
            result = store->GetMemos(waiter, 1);
            returned = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(returned.load());  // still waiting for the connection
        // Cancelled while the connection is still held, so the waiting call can return only
        // because of the cancellation. If that did not wake it, the join would never finish.
        waiter.cancel();
        t.join();
    }
    EXPECT_EQ(result.error().message(), "context canceled");
    EXPECT_TRUE(store->GetMemos(ctx, 1).ok());  // the connection is free again
}

TEST_F(StoreTest, EndedContextInterruptsARunningStatement) {
    // The deadline must pass while the statement is running. The query counts to a billion inside
    // a single step, so nothing returns to the caller in between.
    Ctx short_ctx = Ctx::background().with_timeout(100ms);
    auto start = Clock::now();
    Status st = store->db().with_conn(short_ctx, [](Conn& c) -> Status {
        auto s = c.prepare(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000000) "
            "SELECT count(*) FROM n");
        if (!s) return s.error();
        auto row = s->step();
        if (!row) return row.error();
        return {};
    });
    ASSERT_FALSE(st.ok());
    // The error names the deadline, not SQLite's own interruption, so callers see one wording
    // whether they were waiting or running.
    EXPECT_EQ(st.error().message(), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 5s);
    // An interrupted statement must not spoil the shared connection: the next write has to
    // succeed.
    EXPECT_TRUE(store->Log(ctx, Event{.kind = "chat"}).ok());
}

TEST(SqliteTimestamp, FormsTheDatabaseHolds) {
    struct Case {
        const char* in;
        const char* rfc3339;  // null: must not parse
    };
    // An offset is converted to UTC, so 11:30 at +02:00 becomes 09:30Z. Fractions are kept, and
    // missing seconds or a missing time count as zero. February 29 is accepted in 2024 but not in
    // 2026, and hour 24 and trailing text are refused.
    const Case cases[] = {
        {"2026-05-01 09:30:00", "2026-05-01T09:30:00Z"},
        {"2026-05-01T09:30:00Z", "2026-05-01T09:30:00Z"},
        {"2026-05-01 09:30:00.25", "2026-05-01T09:30:00.25Z"},
        {"2026-05-01 11:30:00+02:00", "2026-05-01T09:30:00Z"},
        {"2026-05-01 09:30", "2026-05-01T09:30:00Z"},
        {"2026-05-01", "2026-05-01T00:00:00Z"},
        {"2024-02-29 00:00:00", "2024-02-29T00:00:00Z"},
        {"2026-02-29 00:00:00", nullptr},
        {"2026-05-01 24:00:00", nullptr},
        {"2026-05-01 09:30:00 junk", nullptr},
        {"yesterday", nullptr},
    };
    for (const auto& c : cases) {
        auto t = parse_timestamp(c.in);
        // A null expectation means the parse must fail. The loop then moves on, because there is
        // no value to format.
        if (!c.rfc3339) {
            EXPECT_FALSE(t.ok()) << c.in;
            continue;
        }
        ASSERT_TRUE(t.ok()) << c.in;
        EXPECT_EQ(format_rfc3339(*t), c.rfc3339) << c.in;
    }
}

TEST_F(StoreTest, UnreadableTimestampFailsTheRead) {
    // SQLite does not enforce the declared column type, so the insert succeeds and the bad text is
    // noticed only when the row is read.
    ASSERT_TRUE(exec(store->db(), "INSERT INTO memos (text, created_at) VALUES ('x', 'someday')").ok());
    auto memos = store->GetMemos(ctx, 10);
    ASSERT_FALSE(memos.ok());
    // Column positions count from zero: id, text, author, created_at, hence 3. One unreadable
    // value fails the whole read instead of dropping the row.
    EXPECT_EQ(memos.error().message(),
              "sql: Scan error on column index 3, name \"created_at\": unsupported Scan, storing driver.Value type "
              "string into type *time.Time");
}

}  // namespace
}  // namespace kw::store
