#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <type_traits>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/log.h"
#include "store/query.h"

namespace kw::store {

namespace {

// How long the writer waits for more records before it writes a batch. A crash can lose the
// records of about this long (see the README).
constexpr auto kGatherRecords = std::chrono::milliseconds(2);
// Records waiting beyond this make their callers wait for the writer (a stalled disk must
// not turn into unbounded memory).
constexpr size_t kMaxWaitingRecords = 4096;

// Run at every open. There is no schema version: each statement only adds what is
// missing, so a file written by an older build keeps everything it has.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    node_id TEXT,
    model TEXT,
    prompt TEXT,
    response TEXT,
    duration_ms INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_events_kind ON events(kind);
CREATE INDEX IF NOT EXISTS idx_events_created ON events(created_at);

CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    client_id TEXT,
    prompt TEXT,
    status TEXT NOT NULL,
    model TEXT,
    chain TEXT,
    worker TEXT,
    response TEXT,
    error TEXT,
    duration_ms INTEGER,
    plan_json TEXT,
    trace_json TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS idx_tasks_created ON tasks(created_at);

CREATE TABLE IF NOT EXISTS memos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    text TEXT NOT NULL,
    author TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)sql";

Status read_time(const Stmt& s, int col, Time* out) {
    auto t = s.column_time(col);
    if (!t) return t.error();
    *out = *t;
    return {};
}

Status insert_event(Conn& c, const Event& e) {
    return run_on(c, "INSERT INTO events (kind, node_id, model, prompt, response, duration_ms) VALUES (?, ?, ?, ?, ?, ?)",
                  [&](Stmt& s) {
                      s.bind_text_kept(1, e.kind)
                          .bind_text_kept(2, e.node_id)
                          .bind_text_kept(3, e.model)
                          .bind_text_kept(4, e.prompt)
                          .bind_text_kept(5, e.response)
                          .bind_int64(6, e.duration_ms);
                  });
}

Status upsert_task(Conn& c, const Task& t) {
    return run_on(c,
                  "INSERT INTO tasks (id, client_id, prompt, status, model, chain, worker, response, error, "
                  "duration_ms, plan_json, trace_json, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
                  "ON CONFLICT(id) DO UPDATE SET client_id = excluded.client_id, prompt = excluded.prompt, "
                  "status = excluded.status, model = excluded.model, chain = excluded.chain, "
                  "worker = excluded.worker, response = excluded.response, error = excluded.error, "
                  "duration_ms = excluded.duration_ms, plan_json = excluded.plan_json, "
                  "trace_json = excluded.trace_json, updated_at = CURRENT_TIMESTAMP",
                  [&](Stmt& s) {
                      s.bind_text_kept(1, t.id)
                          .bind_text_kept(2, t.client_id)
                          .bind_text_kept(3, t.prompt)
                          .bind_text_kept(4, t.status)
                          .bind_text_kept(5, t.model)
                          .bind_text_kept(6, t.chain)
                          .bind_text_kept(7, t.worker)
                          .bind_text_kept(8, t.response)
                          .bind_text_kept(9, t.error)
                          .bind_int64(10, t.duration_ms)
                          .bind_text_kept(11, t.plan_json)
                          .bind_text_kept(12, t.trace_json);
                  });
}

}  // namespace

json::Value to_json(const Event& e) {
    json::Value v = json::Value::object();
    v["ID"] = e.id;
    v["Kind"] = e.kind;
    v["NodeID"] = e.node_id;
    v["Model"] = e.model;
    v["Prompt"] = e.prompt;
    v["Response"] = e.response;
    v["DurationMs"] = e.duration_ms;
    v["CreatedAt"] = format_rfc3339(e.created_at);
    return v;
}

json::Value to_json(const Task& t) {
    json::Value v = json::Value::object();
    v["id"] = t.id;
    v["client_id"] = t.client_id;
    v["prompt"] = t.prompt;
    v["status"] = t.status;
    v["model"] = t.model;
    v["chain"] = t.chain;
    v["worker"] = t.worker;
    v["response"] = t.response;
    if (!t.error.empty()) v["error"] = t.error;
    v["duration_ms"] = t.duration_ms;
    if (!t.plan_json.empty()) v["plan_json"] = t.plan_json;
    if (!t.trace_json.empty()) v["trace_json"] = t.trace_json;
    v["created_at"] = format_rfc3339(t.created_at);
    v["updated_at"] = format_rfc3339(t.updated_at);
    return v;
}

json::Value to_json(const Memo& m) {
    json::Value v = json::Value::object();
    v["id"] = m.id;
    v["text"] = m.text;
    if (!m.author.empty()) v["author"] = m.author;
    v["created_at"] = format_rfc3339(m.created_at);
    return v;
}

std::string newTaskID() { return random_hex(8); }

namespace {

// The database holds chats, memos and tasks, so it is the owner's alone whatever the umask:
// created 0600 before SQLite opens it, and tightened when an older start left it wider.
// SQLite gives the log files it creates beside it the database's own permissions. Failures
// are left for SQLite's open to report.
void make_database_private(const std::string& path) {
    if (path.empty() || path.starts_with(':') || path.starts_with("file:")) return;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::string file = path + suffix;
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            (void)::chmod(file.c_str(), st.st_mode & 0700);
    }
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
    // A file that cannot be opened is reported like a failure to configure it: to the
    // user both mean the database is unusable, and clients match on one prefix.
    // The one connection is lent to one borrower at a time (Db::acquire), so SQLite's own
    // per-call locking would only add a lock and unlock to every call.
    make_database_private(path);
    auto db = Db::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!db) return db.error().wrap("configure sqlite");
    Ctx ctx = Ctx::background();
    Status configured = (*db)->with_conn(ctx, [](Conn& c) -> Status {
        // Read the schema before anything writes: switching to write-ahead logging rewrites
        // the header, and a file that is not ours must fail here and stay as it was. SQLite
        // happens to read the schema for the pragma too, but nothing promises that.
        if (Status st = c.exec("SELECT count(*) FROM sqlite_master"); !st) return st;
        // The process owns its file: the lock is taken once and kept (no file locks per
        // statement, and the write-ahead log's index lives in memory). The log is copied back
        // into the file every 4,000 pages (16 MB at most) rather than SQLite's 1,000: pages
        // written again and again between two copies are copied once (in bench/store_bench.cpp
        // the file writes and reads per request's records fall from 5.1 to 4.5).
        return c.exec(
            "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
            "PRAGMA wal_autocheckpoint=4000;");
    });
    if (!configured) {
        // The first statement takes the file's lock for good; locked means another process
        // (in practice another coordinator started in the same folder) has it.
        if (configured.error().message().find("database is locked") != std::string::npos)
            return Error("another coordinator holds " + path +
                         " (a database file serves one coordinator at a time): stop that one, or give this one "
                         "another db file in its configuration");
        return configured.error().wrap("configure sqlite");
    }
    if (Status st = (*db)->with_conn(ctx, [](Conn& c) { return c.exec(kSchema); }); !st) return st.error();
    return std::unique_ptr<Store>(new Store(std::move(*db)));
}

Store::Store(std::unique_ptr<Db> db) : db_(std::move(db)) {
    writer_ = std::thread([this] { write_loop(); });
}

Store::~Store() { stop_writer(); }

void Store::Close() {
    stop_writer();
    db_->Close();
}

void Store::RecordTask(Task t) { record(std::move(t)); }

void Store::RecordEvent(Event e) { record(std::move(e)); }

void Store::record(Record r) {
    std::unique_lock lock(pending_mu_);
    written_.wait(lock, [&] { return pending_.size() < kMaxWaitingRecords || !writer_running_; });
    if (!writer_running_) {
        lock.unlock();
        write_batch({std::move(r)});  // after Close: fails and is logged
        return;
    }
    pending_.push_back(std::move(r));
    ++taken_;
    if (std::exchange(writer_idle_, false)) wake_writer_.notify_one();
}

void Store::write_loop() {
    std::unique_lock lock(pending_mu_);
    std::vector<Record> batch;
    for (;;) {
        writer_idle_ = pending_.empty();
        wake_writer_.wait(lock, [&] { return !pending_.empty() || stopping_; });
        writer_idle_ = false;
        if (pending_.empty()) break;  // stopping, and everything is written
        // Records of other requests join the batch for a moment: one transaction for many
        // records costs far less than one each. A reader waiting for them cuts it short.
        wake_writer_.wait_for(lock, kGatherRecords, [&] { return readers_waiting_ > 0 || stopping_; });
        batch.swap(pending_);
        const uint64_t upto = taken_;
        lock.unlock();
        write_batch(batch);
        batch.clear();
        lock.lock();
        written_count_ = upto;
        written_.notify_all();
    }
    writer_running_ = false;
    written_.notify_all();
}

void Store::flush_pending() {
    std::unique_lock lock(pending_mu_);
    const uint64_t want = taken_;
    if (written_count_ >= want || !writer_running_) return;
    ++readers_waiting_;
    wake_writer_.notify_one();
    written_.wait(lock, [&] { return written_count_ >= want || !writer_running_; });
    --readers_waiting_;
}

void Store::stop_writer() {
    {
        std::lock_guard lock(pending_mu_);
        stopping_ = true;
    }
    wake_writer_.notify_one();
    if (writer_.joinable()) writer_.join();
}

void Store::write_batch(const std::vector<Record>& batch) {
    auto write_one = [](Conn& c, const Record& r) {
        return std::visit([&](const auto& rec) -> Status {
            if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, Task>) return upsert_task(c, rec);
            else return insert_event(c, rec);
        }, r);
    };
    // Records outlive the requests that made them, so they are not written under a
    // request's context. No other process holds the file, so nothing can make them wait.
    Ctx ctx = Ctx::background();
    Status st = db_->with_conn(ctx, [&](Conn& c) -> Status {
        if (batch.size() == 1) return write_one(c, batch.front());
        if (Status begin = run_on(c, "BEGIN IMMEDIATE", [](Stmt&) {}); !begin) return begin;
        for (const auto& r : batch) {
            if (Status one = write_one(c, r); !one) {
                (void)c.exec("ROLLBACK");
                // One bad record must not take the others with it.
                for (const auto& again : batch) {
                    if (Status single = write_one(c, again); !single) log::printf("store: {}", single.error().message());
                }
                return {};
            }
        }
        return run_on(c, "COMMIT", [](Stmt&) {});
    });
    if (!st) log::printf("store: {}", st.error().message());
}

Status Store::Log(const Ctx& ctx, const Event& e) {
    return db_->with_conn(ctx, [&](Conn& c) { return insert_event(c, e); });
}

Result<std::vector<Event>> Store::Recent(const Ctx& ctx, int64_t limit) {
    flush_pending();
    return query<Event>(
        *db_, ctx,
        "SELECT id, kind, node_id, model, prompt, response, duration_ms, created_at FROM events "
        "ORDER BY id DESC LIMIT ?",
        [&](Stmt& s) { s.bind_int64(1, limit); },
        [](const Stmt& s, Event& e) {
            e.id = s.column_int64(0);
            e.kind = s.column_text(1);
            e.node_id = s.column_text(2);
            e.model = s.column_text(3);
            e.prompt = s.column_text(4);
            e.response = s.column_text(5);
            e.duration_ms = s.column_int64(6);
            return read_time(s, 7, &e.created_at);
        });
}

Status Store::UpsertTask(const Ctx& ctx, const Task& t) {
    return db_->with_conn(ctx, [&](Conn& c) { return upsert_task(c, t); });
}

Result<std::vector<Task>> Store::GetTasks(const Ctx& ctx, int64_t limit) {
    flush_pending();
    return query<Task>(
        *db_, ctx,
        "SELECT id, client_id, prompt, status, model, chain, worker, response, error, duration_ms, "
        "plan_json, trace_json, created_at, updated_at FROM tasks ORDER BY created_at DESC LIMIT ?",
        [&](Stmt& s) { s.bind_int64(1, limit); },
        [](const Stmt& s, Task& t) {
            t.id = s.column_text(0);
            t.client_id = s.column_text(1);
            t.prompt = s.column_text(2);
            t.status = s.column_text(3);
            t.model = s.column_text(4);
            t.chain = s.column_text(5);
            t.worker = s.column_text(6);
            t.response = s.column_text(7);
            t.error = s.column_text(8);
            t.duration_ms = s.column_int64(9);
            t.plan_json = s.column_text(10);
            t.trace_json = s.column_text(11);
            if (Status st = read_time(s, 12, &t.created_at); !st) return st;
            return read_time(s, 13, &t.updated_at);
        });
}

Result<std::vector<Memo>> Store::GetMemos(const Ctx& ctx, int64_t limit) {
    return query<Memo>(
        *db_, ctx, "SELECT id, text, author, created_at FROM memos ORDER BY id DESC LIMIT ?",
        [&](Stmt& s) { s.bind_int64(1, limit); },
        [](const Stmt& s, Memo& m) {
            m.id = s.column_int64(0);
            m.text = s.column_text(1);
            m.author = s.column_text(2);
            return read_time(s, 3, &m.created_at);
        });
}

Result<int64_t> Store::AddMemo(const Ctx& ctx, const std::string& text, const std::string& author) {
    return db_->with_conn(ctx, [&](Conn& c) -> Result<int64_t> {
        auto s = c.prepare_cached("INSERT INTO memos (text, author) VALUES (?, ?)");
        if (!s) return s.error();
        s->bind_text(1, text).bind_text(2, author);
        if (Status st = s->run(); !st) return st.error();
        return c.last_insert_rowid();
    });
}

Status Store::DeleteMemo(const Ctx& ctx, int64_t id) {
    return run(*db_, ctx, "DELETE FROM memos WHERE id = ?", [&](Stmt& s) { s.bind_int64(1, id); });
}

}  // namespace kw::store
