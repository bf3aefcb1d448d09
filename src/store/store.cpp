#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <type_traits>
#include <utility>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/log.h"
#include "store/query.h"
#include "store/schema.h"

namespace kw::store {

namespace {

// How long the writer waits for more records before it writes a batch. A crash can lose the
// records of about this long (see the README).
constexpr auto kGatherRecords = std::chrono::milliseconds(2);
// Records waiting beyond this make their callers wait for the writer, at most
// kMaxRecordWait each: a stalled disk must not turn into unbounded memory, and a record is
// never dropped. Far above what the writer lets gather in normal running (a batch of a few
// milliseconds, or the records that arrive during one checkpoint).
constexpr size_t kMaxWaitingRecords = 65536;
constexpr auto kMaxRecordWait = std::chrono::seconds(1);
// The writer copies the write-ahead log back into the file once it holds this many pages
// (16 MB at most) and whenever it has nothing else to do: pages written again and again
// between two copies are copied once (in bench/store_bench.cpp the file writes and reads
// per request's records fall from 5.1 to 4.5 against SQLite's 1,000).
constexpr int kCheckpointFrames = 4000;
// How long the writer sleeps without records before it looks at its chores.
constexpr auto kIdleLook = std::chrono::seconds(1);
// Expired records are deleted this many per transaction, so that no commit grows long,
// and looked for again this often.
constexpr int kExpireChunk = 1000;
constexpr auto kExpireEvery = std::chrono::minutes(10);
// The page cache of the connection (SQLite's default is 2 MB): the upper levels of every
// tree and the tail pages the records append to stay in memory as the file grows. Pages
// are allocated as they are used, so an idle coordinator does not pay for it.
constexpr const char* kCacheSize = "PRAGMA cache_size=-32768;";  // KiB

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

// One coordinator writes a database file: a second one started in the same folder would
// write beside it and neither would see the other's records. The claim is an flock on the
// file, which SQLite's own (fcntl) locks do not see, so outside readers still open it.
// -1 for an in-memory database; the error names the holder's file.
Result<int> claim_database(const std::string& path) {
    if (path.empty() || path.starts_with(':') || path.starts_with("file:")) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;  // SQLite's open reports why
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Error("another coordinator holds " + path +
                         " (a database file serves one coordinator at a time): stop that one, or give this one "
                         "another db file in its configuration");
        return -1;
    }
    return fd;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, StoreOptions options) {
    // A file that cannot be opened is reported like a failure to configure it: to the
    // user both mean the database is unusable, and clients match on one prefix.
    // The one connection is lent to one borrower at a time (Db::acquire), so SQLite's own
    // per-call locking would only add a lock and unlock to every call.
    make_database_private(path);
    auto claim = claim_database(path);
    if (!claim) return claim.error();
    struct ClaimGuard {
        int fd;
        ~ClaimGuard() {
            if (fd >= 0) ::close(fd);
        }
    } claim_guard{*claim};
    auto db = Db::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!db) return db.error().wrap("configure sqlite");
    Ctx ctx = Ctx::background();
    Status configured = (*db)->with_conn(ctx, [](Conn& c) -> Status {
        // Read the schema before anything writes: switching to write-ahead logging rewrites
        // the header, and a file that is not ours must fail here and stay as it was. SQLite
        // happens to read the schema for the pragma too, but nothing promises that.
        if (Status st = c.exec("SELECT count(*) FROM sqlite_master"); !st) return st;
        // Shared locking, so that outside readers (the sqlite3 shell) can open the file
        // while the coordinator runs; write-ahead logging keeps them from blocking writes.
        return c.exec(std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; ") + kCacheSize);
    });
    if (!configured) return configured.error().wrap("configure sqlite");
    if (Status st = (*db)->with_conn(ctx, [](Conn& c) { return ensure_schema(c); }); !st) return st.error();
    std::unique_ptr<Db> checkpoint_db;
    if (!path.empty() && !path.starts_with(':')) {
        auto second = Db::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        // A connection learns that the file keeps a write-ahead log when it first reads
        // it; until then a checkpoint on it does nothing.
        if (second && (*second)->with_conn(ctx, [](Conn& c) { return c.exec("SELECT count(*) FROM sqlite_master"); }))
            checkpoint_db = std::move(*second);
    }
    return std::unique_ptr<Store>(new Store(std::move(*db), std::move(checkpoint_db), options,
                                              std::exchange(claim_guard.fd, -1)));
}

Store::Store(std::unique_ptr<Db> db, std::unique_ptr<Db> checkpoint_db, StoreOptions options, int claim_fd)
    : db_(std::move(db)), checkpoint_db_(std::move(checkpoint_db)), options_(options), claim_fd_(claim_fd) {
    // SQLite would copy the log back inside whichever commit crosses its threshold, so a
    // request's statement or a batch of records would pay for it; the writer does it on
    // its own schedule instead. A hook of our own switches SQLite's off.
    Status hooked = db_->with_conn(Ctx::background(), [this](Conn& c) -> Status {
        sqlite3_wal_hook(c.handle(), &Store::on_wal_commit, this);
        return {};
    });
    (void)hooked;
    next_expiry_ = Clock::now();
    if (checkpoint_db_) checkpointer_ = std::thread([this] { checkpoint_loop(); });
    writer_ = std::thread([this] { write_loop(); });
}

int Store::on_wal_commit(void* self, ::sqlite3*, const char*, int frames) {
    static_cast<Store*>(self)->wal_frames_.store(frames, std::memory_order_relaxed);
    return SQLITE_OK;
}

Store::~Store() {
    stop_writer();
    stop_checkpointer();
    if (claim_fd_ >= 0) ::close(claim_fd_);
}

void Store::Close() {
    stop_writer();
    stop_checkpointer();
    // The one closed last copies the log back and removes it.
    if (checkpoint_db_) checkpoint_db_->Close();
    db_->Close();
    if (claim_fd_ >= 0) ::close(std::exchange(claim_fd_, -1));
}

void Store::RecordTask(Task t) { record(std::move(t)); }

void Store::RecordEvent(Event e) { record(std::move(e)); }

void Store::record(Record r) {
    std::unique_lock lock(pending_mu_);
    if (pending_.size() >= kMaxWaitingRecords && writer_running_) {
        record_waits_.fetch_add(1, std::memory_order_relaxed);
        ++room_waiters_;
        written_.wait_for(lock, kMaxRecordWait,
                          [&] { return pending_.size() < kMaxWaitingRecords || !writer_running_; });
        --room_waiters_;
        // Past the wait the record is taken all the same: memory rather than a lost record.
    }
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
        const bool woken = wake_writer_.wait_for(lock, kIdleLook, [&] { return !pending_.empty() || stopping_; });
        writer_idle_ = false;
        if (pending_.empty() && stopping_) break;  // everything is written
        if (!pending_.empty()) {
            // Records of other requests join the batch for a moment: one transaction for
            // many records costs far less than one each. A reader waiting cuts it short.
            wake_writer_.wait_for(lock, kGatherRecords, [&] { return readers_waiting_ > 0 || stopping_; });
            batch.swap(pending_);
            const uint64_t upto = taken_;
            lock.unlock();
            write_batch(batch);
            batch.clear();
            lock.lock();
            written_count_ = upto;
            // Only those who wait are woken: a reader, or callers that found no room (the
            // whole queue is free again, so all of them may go on).
            if (readers_waiting_ > 0 || room_waiters_ > 0) written_.notify_all();
        }
        if (readers_waiting_ > 0) continue;  // a reader comes before the chores
        lock.unlock();
        housekeeping(!woken);
        lock.lock();
    }
    writer_running_ = false;
    written_.notify_all();
}

void Store::housekeeping(bool idle) {
    // The log's frames at the latest commit; fewer than at the last request means the log
    // started over. A copy is asked for once 4,000 more have come since the last (pages
    // written again and again in between are copied once), or when the writer is idle.
    const int frames = wal_frames_.load(std::memory_order_relaxed);
    if (frames < frames_at_checkpoint_) frames_at_checkpoint_ = 0;
    if (frames - frames_at_checkpoint_ >= kCheckpointFrames || (idle && frames > frames_at_checkpoint_)) {
        frames_at_checkpoint_ = frames;
        request_checkpoint();
    }
    if (options_.retention.count() > 0 && Clock::now() >= next_expiry_) {
        expire_old_records();
        next_expiry_ = Clock::now() + kExpireEvery;
    }
}

void Store::request_checkpoint() {
    if (!checkpoint_db_) return checkpoint(*db_);
    {
        std::lock_guard lock(checkpoint_mu_);
        checkpoint_asked_ = true;
    }
    checkpoint_wanted_.notify_one();
}

void Store::checkpoint_loop() {
    std::unique_lock lock(checkpoint_mu_);
    for (;;) {
        checkpoint_wanted_.wait(lock, [&] { return checkpoint_asked_ || checkpointer_stopping_; });
        if (checkpointer_stopping_) return;
        checkpoint_asked_ = false;
        lock.unlock();
        checkpoint(*checkpoint_db_);
        lock.lock();
    }
}

void Store::stop_checkpointer() {
    {
        std::lock_guard lock(checkpoint_mu_);
        checkpointer_stopping_ = true;
    }
    checkpoint_wanted_.notify_one();
    if (checkpointer_.joinable()) checkpointer_.join();
}

void Store::checkpoint(Db& db) {
    Status st = db.with_conn(Ctx::background(), [](Conn& c) -> Status {
        // Passive: it copies what no outside reader still needs and never waits for one.
        int rc = sqlite3_wal_checkpoint_v2(c.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) return Error(std::string("checkpoint: ") + sqlite3_errmsg(c.handle()));
        return {};
    });
    if (!st) log::printf("store: {}", st.error().message());
}

void Store::expire_old_records() {
    const std::string age = "-" + std::to_string(options_.retention.count()) + " seconds";
    // Each statement looks only at the oldest rows, so a pass over a table with nothing to
    // delete costs one short read, and each deletes kExpireChunk rows at most.
    static constexpr const char* kExpire[] = {
        "DELETE FROM tasks WHERE seq IN (SELECT seq FROM tasks WHERE created_at < datetime('now', ?) "
        "ORDER BY created_at LIMIT 1000)",
        "DELETE FROM events WHERE id IN (SELECT id FROM (SELECT id, created_at FROM events ORDER BY id LIMIT 1000) "
        "WHERE created_at < datetime('now', ?))",
    };
    static_assert(kExpireChunk == 1000, "the statements above spell the chunk out");
    int64_t deleted = 0;
    for (const char* sql : kExpire) {
        for (;;) {
            // One chunk per borrow: records and readers get the connection in between.
            auto changed = db_->with_conn(Ctx::background(), [&](Conn& c) -> Result<int64_t> {
                if (Status st = run_on(c, sql, [&](Stmt& s) { s.bind_text(1, age); }); !st) return st.error();
                return c.changes();
            });
            if (!changed) {
                log::printf("store: expiring old records: {}", changed.error().message());
                return;
            }
            deleted += *changed;
            if (*changed == 0) break;
        }
    }
    if (deleted > 0) log::printf("store: deleted {} tasks and events older than the retention", deleted);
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
    // request's context. An outside writer holding the file makes them wait as long as
    // the connection's busy time-out at most.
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
        "plan_json, trace_json, created_at, updated_at FROM tasks ORDER BY created_at DESC, seq DESC LIMIT ?",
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
