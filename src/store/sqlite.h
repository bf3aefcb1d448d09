#pragma once
// A thin RAII layer over the SQLite C API with the one rule the whole process lives by:
// there is a single connection and statements run on it one at a time. Work borrows the
// connection as a `Conn` for as long as it needs it; a borrower that waits gives up when
// its context ends, and a statement that runs is interrupted when its context ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/ctx.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kw::store {

class Db;

// A prepared statement. Use it only while the `Conn` it came from is held: the connection
// does not serialise statements by itself.
class Stmt {
public:
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Parameters are numbered from 1. A failed bind is reported by the next step.
    Stmt& bind_text(int index, std::string_view value);
    // Binds without a copy: `value` must stay alive and unchanged until the statement is
    // released or bound again (a field of a record that outlives the statement).
    Stmt& bind_text_kept(int index, const std::string& value);
    Stmt& bind_text_kept(int index, std::string&& value) = delete;
    Stmt& bind_int64(int index, int64_t value);

    // One step: true when a row is ready, false when the statement has finished.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();
    // Makes the statement ready to run again; bindings are kept.
    void reset();

    // Columns are numbered from 0. NULL reads as "" and 0.
    std::string column_text(int col) const;
    int64_t column_int64(int col) const;
    bool column_is_null(int col) const;
    std::string column_name(int col) const;
    // A timestamp column as the database keeps them (CURRENT_TIMESTAMP text, read as UTC,
    // or Unix seconds). Anything else fails with the message a Go database scan would give.
    Result<std::chrono::system_clock::time_point> column_time(int col) const;

private:
    friend class Conn;
    Stmt(sqlite3_stmt* s, Db* db, bool cached) : s_(s), db_(db), cached_(cached) {}
    // Finalizes an own statement; hands a cached one back reset and unbound.
    void let_go();

    sqlite3_stmt* s_ = nullptr;
    Db* db_ = nullptr;
    bool cached_ = false;
    int bind_rc_ = 0;
};

// The connection, borrowed. Destroying it hands the connection to the next waiter.
class Conn {
public:
    Conn(Conn&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Conn& operator=(Conn&&) = delete;
    Conn(const Conn&) = delete;
    ~Conn();

    // Runs a batch of statements separated by semicolons; their rows are discarded.
    Status exec(std::string_view sql);
    Result<Stmt> prepare(std::string_view sql);
    // The same, compiled once per connection and kept for the statements that run on every
    // request. At most one Stmt of a given text may be alive at a time.
    Result<Stmt> prepare_cached(std::string_view sql);
    int64_t last_insert_rowid() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    int64_t changes() const;
    // Runs `body` between BEGIN IMMEDIATE and COMMIT. When `body` or the commit fails, the
    // whole transaction is rolled back and that error returned. The rollback is not cut
    // short by the borrower's context, so the connection never goes to the next borrower
    // with a transaction still open.
    Status transaction(const std::function<Status()>& body);
    sqlite3* handle() const;

private:
    friend class Db;
    explicit Conn(Db* db) : db_(db) {}
    Db* db_;
};

class Db {
public:
    // Opens (or, with SQLITE_OPEN_CREATE among `flags`, creates) the file. Folders are
    // never created.
    static Result<std::unique_ptr<Db>> Open(const std::string& path, int flags);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Waits for running work to finish, then closes the connection. Later borrowers get
    // "sql: database is closed".
    void Close();

    // Borrows the connection, waiting for the current holder; fails with the context's
    // reason when the context ends first. Statements run under the borrower's context.
    Result<Conn> acquire(const Ctx& ctx);

    // Runs f(Conn&) with the connection borrowed. F returns a Result<T> or a Status, which
    // also carries a failure to borrow.
    template <class F>
    auto with_conn(const Ctx& ctx, F&& f) -> std::invoke_result_t<F, Conn&> {
        auto c = acquire(ctx);
        if (!c.ok()) return c.error();
        return std::forward<F>(f)(c.value());
    }

private:
    friend class Conn;
    friend class Stmt;
    explicit Db(sqlite3* h);
    void release();
    // The error of the last failed call, as text; an interrupt caused by the borrower's
    // context reads as the context's reason.
    Error error(int rc) const;
    static int on_progress(void* self);
    static int on_busy(void* self, int count);

    sqlite3* h_;
    // Compiled statements by their text; used and changed only by the borrower.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cached_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
    bool closed_ = false;
    // The borrower's context; written under mu_ when the connection changes hands, read by
    // the SQLite callbacks on the borrower's own thread.
    Ctx current_ = Ctx::background();
    Clock::time_point busy_since_{};
};

// Parses the timestamp forms SQLite holds in DATETIME columns ("YYYY-MM-DD HH:MM:SS",
// optionally with 'T', fractional seconds and a zone; or a bare date) as UTC.
Result<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);

}  // namespace kw::store
