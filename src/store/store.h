#pragma once
// The coordinator's durable records in one SQLite file: the event log, one row per chat
// task, and short memos. Other components with tables in the same file (the IDE session
// store) run their statements through `db()`, on the same single connection.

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

class Store {
public:
    // Opens or creates the file (its folder must exist), switches it to write-ahead
    // logging and creates whatever tables and indexes are missing.
    static Result<std::unique_ptr<Store>> Open(const std::string& path);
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
    // them to be written. Failures are logged.
    void RecordTask(Task t);
    void RecordEvent(Event e);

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

    explicit Store(std::unique_ptr<Db> db);
    void record(Record r);
    void write_loop();
    void write_batch(const std::vector<Record>& batch);
    // Returns once every record taken so far is written.
    void flush_pending();
    // Writes what is waiting and ends the writer; later records are written by their callers.
    void stop_writer();

    std::unique_ptr<Db> db_;
    std::mutex pending_mu_;
    std::condition_variable wake_writer_;  // records to write, a reader waiting, or the end
    std::condition_variable written_;      // a batch was written
    // Guarded by pending_mu_:
    std::vector<Record> pending_;
    uint64_t taken_ = 0, written_count_ = 0;  // records taken and written so far
    int readers_waiting_ = 0;                 // cut the writer's gathering short
    bool writer_idle_ = false;                // the writer waits for a first record
    bool writer_running_ = true;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace kw::store
