#pragma once
// The coordinator's durable records in one SQLite file: the event log, one row per chat
// task, and short memos. Other components with tables in the same file (the IDE session
// store) run their statements through `db()`, on the same single connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json_out.h"
#include "store/sqlite.h"

namespace kw::store {

using Time = std::chrono::system_clock::time_point;

// Every member of the records has an initialiser, so callers can name only the fields
// they set (Event{.kind = "chat"}) without g++ warning about the rest.

// A notable happening: node registrations, provider changes, every chat answer.
struct Event {
    int64_t id = 0;
    std::string kind{};
    std::string node_id{};
    std::string model{};
    std::string prompt{};
    std::string response{};
    int64_t duration_ms = 0;
    Time created_at{};
};

// One chat request and its outcome. plan_json and trace_json hold JSON text, kept as text.
struct Task {
    std::string id{};
    std::string client_id{};
    std::string prompt{};
    std::string status{};
    std::string model{};
    std::string chain{};
    std::string worker{};
    std::string response{};
    std::string error{};
    int64_t duration_ms = 0;
    std::string plan_json{};
    std::string trace_json{};
    Time created_at{};
    Time updated_at{};
};

struct Memo {
    int64_t id = 0;
    std::string text{};
    std::string author{};
    Time created_at{};
};

// The records as the HTTP answers carry them. Events have no JSON names of their own, so
// their keys are the record's field names (ID, Kind, ...).
json::Value to_json(const Event& e);
json::Value to_json(const Task& t);
json::Value to_json(const Memo& m);

// 16 lower-case hexadecimal digits from the cryptographic random source; names chat tasks,
// agent runs and tasks sent to WebSocket nodes.
std::string newTaskID();

struct StoreOptions {
    // Tasks and events older than this are deleted by the writer, a few at a time in the
    // background; zero keeps everything (the default).
    std::chrono::seconds retention{0};
};

class Store {
public:
    // Opens or creates the file (its folder must exist), switches it to write-ahead
    // logging, creates whatever tables and indexes are missing and moves a file of an
    // older build to the current layout.
    static Result<std::unique_ptr<Store>> Open(const std::string& path, StoreOptions options = {});
    // Writes the records still waiting.
    ~Store();

    // Writes the records still waiting and closes the file; later calls fail cleanly.
    void Close();

    // Appends an event; id and created_at come from the database.
    Status Log(const Ctx& ctx, const Event& e);
    // Up to `limit` events, highest id first.
    Result<std::vector<Event>> Recent(const Ctx& ctx, int64_t limit);

    // Inserts the task or overwrites every column but id and created_at; updated_at
    // becomes the current time either way. The task's own timestamps are not written.
    Status UpsertTask(const Ctx& ctx, const Task& t);
    // Up to `limit` tasks, newest created_at first.
    Result<std::vector<Task>> GetTasks(const Ctx& ctx, int64_t limit);

    // Chat tasks and their events, recorded without making the caller wait: the store's
    // writer gathers the records of a couple of milliseconds and writes them in one
    // transaction. Reads of tasks and events first wait for every record taken before
    // them to be written. Failures are logged. Only when the writer has fallen far behind
    // (a stalled disk) does a caller wait, for a bounded time, and is then counted in
    // record_waits(); its record is kept either way.
    void RecordTask(Task t);
    void RecordEvent(Event e);
    // Records whose callers had to wait for room since the store opened.
    uint64_t record_waits() const { return record_waits_.load(std::memory_order_relaxed); }

    // Up to `limit` memos, highest id first.
    Result<std::vector<Memo>> GetMemos(const Ctx& ctx, int64_t limit);
    // Returns the new memo's id.
    Result<int64_t> AddMemo(const Ctx& ctx, const std::string& text, const std::string& author);
    // Deleting an id that does not exist is not an error.
    Status DeleteMemo(const Ctx& ctx, int64_t id);

    // The one connection, for components that keep their own tables in this file.
    Db& db() { return *db_; }

private:
    using Record = std::variant<Task, Event>;

    Store(std::unique_ptr<Db> db, std::unique_ptr<Db> checkpoint_db, StoreOptions options, int claim_fd);
    void record(Record r);
    void write_loop();
    void write_batch(const std::vector<Record>& batch);
    // The writer's own chores between batches, never inside a commit: having the
    // write-ahead log copied back into the file, and deleting what the retention expired.
    void housekeeping(bool idle);
    // Copies the log back on the checkpoint connection's thread, so that the writer goes
    // on committing meanwhile; on the one connection when there is no second one.
    void request_checkpoint();
    void checkpoint_loop();
    void checkpoint(Db& db);
    void stop_checkpointer();
    void expire_old_records();
    static int on_wal_commit(void* self, ::sqlite3* h, const char* name, int frames);
    // Returns once every record taken so far is written.
    void flush_pending();
    // Writes what is waiting and ends the writer; later records are written by their callers.
    void stop_writer();

    std::unique_ptr<Db> db_;
    // A second connection to the file that runs no statements, only checkpoints (null for
    // an in-memory database or when it could not be opened).
    std::unique_ptr<Db> checkpoint_db_;
    std::thread checkpointer_;
    std::mutex checkpoint_mu_;
    std::condition_variable checkpoint_wanted_;
    bool checkpoint_asked_ = false, checkpointer_stopping_ = false;  // guarded by checkpoint_mu_
    const StoreOptions options_;
    // Frames in the write-ahead log after the latest commit on the connection (by anyone).
    std::atomic<int> wal_frames_{0};
    std::atomic<uint64_t> record_waits_{0};
    Clock::time_point next_expiry_{};  // the writer's own
    int frames_at_checkpoint_ = 0;     // the writer's own: the log's frames at its last request
    std::mutex pending_mu_;
    std::condition_variable wake_writer_;  // records to write, a reader waiting, or the end
    std::condition_variable written_;      // a batch was written
    // Guarded by pending_mu_:
    std::vector<Record> pending_;
    uint64_t taken_ = 0, written_count_ = 0;  // records taken and written so far
    int readers_waiting_ = 0;                 // cut the writer's gathering short
    int room_waiters_ = 0;                    // callers waiting for room in pending_
    bool writer_idle_ = false;                // the writer waits for a first record
    bool writer_running_ = true;
    bool stopping_ = false;
    std::thread writer_;
    // The flock that keeps a second coordinator off the file (-1: none).
    int claim_fd_ = -1;
};

}  // namespace kw::store
