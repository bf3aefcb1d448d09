/*
 * Lends a single SQLite connection to one borrower at a time and turns its results, errors and
 * timestamps into the program's own types. Db::acquire waits for the connection, stores the
 * borrower's context in current_ and returns a Conn; the Conn prepares Stmts, and its destructor
 * calls release, which wakes the waiters. While a statement runs, SQLite calls on_progress and
 * on_busy, which read current_ to decide whether to carry on, and Db::error later turns such a
 * stop into the context's reason. Stmts must be gone before their Conn, since cleaning them up
 * touches the connection too.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>

#include "base/fsutil.h"
#include "base/gotext.h"
#include "store/wal_coalescing_vfs.h"

namespace kw::store {

namespace {

using namespace std::chrono_literals;

// How long a statement keeps retrying while another process holds a lock on the file.
constexpr auto kBusyTimeout = 5s;
// Virtual machine steps between two looks at the borrower's context.
constexpr int kProgressSteps = 1000;

// Allocated once and never destroyed, so the reference stays valid even while static objects are
// torn down at exit.
const Ctx& background() {
    static const Ctx* bg = new Ctx(Ctx::background());
    return *bg;
}

// sqlite3_system_errno keeps its value until the next I/O failure, so it only belongs to
// errors that come from the file system.
std::string with_system_errno(std::string msg, sqlite3* h, int rc) {
    // Extended result codes carry the primary code in their low byte: SQLITE_IOERR_READ is 266,
    // and 266 & 0xff gives 10, SQLITE_IOERR.
    int primary = rc & 0xff;
    if (h && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
        if (int e = sqlite3_system_errno(h)) msg += ": " + kw::errno_text(e);  // worded as Go prints them
    }
    return msg;
}

using SysTime = std::chrono::system_clock::time_point;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    // Rounds down for negative years too; plain division would round toward zero and make yoe
    // negative.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
    // doe 135080; 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Needs m in 1 to 12, because it indexes the table; the caller tests the month first. 2000 is a
// leap year, 1900 is not.
unsigned days_in_month(int y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

// --- parse_timestamp ---

Result<SysTime> parse_timestamp(std::string_view text) {
    const Error bad("parsing time \"" + std::string(text) + "\": cannot parse");
    std::string_view s = text;
    if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
    size_t i = 0;
    // Takes exactly n decimal digits, with no sign or spaces, and moves i only on success.
    auto digits = [&](size_t n, int* out) {
        if (i + n > s.size()) return false;
        int v = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += n;
        *out = v;
        return true;
    };
    auto lit = [&](char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t nanos = 0, offset_min = 0;
    if (!digits(4, &year) || !lit('-') || !digits(2, &month) || !lit('-') || !digits(2, &day)) return bad;
    if (i < s.size()) {
        if (!lit(' ') && !lit('T')) return bad;
        if (!digits(2, &hour) || !lit(':') || !digits(2, &minute)) return bad;
        // Seconds may be left out, but a fraction or an offset is accepted only after them.
        if (i < s.size()) {
            if (!lit(':') || !digits(2, &second)) return bad;
            if (lit('.')) {
                int n = 0;
                int64_t scale = 100000000;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                    // Each digit is worth a tenth of the one before: ".25" adds 200000000 and
                    // 50000000. Digits after the ninth are consumed but cut off, not rounded.
                    if (n++ < 9) nanos += (s[i] - '0') * scale, scale /= 10;
                    ++i;
                }
                if (n == 0) return bad;
            }
            if (i < s.size()) {
                int sign = s[i] == '+' ? 1 : s[i] == '-' ? -1 : 0;
                int oh = 0, om = 0;
                if (sign == 0) return bad;
                ++i;
                if (!digits(2, &oh) || !lit(':') || !digits(2, &om) || i != s.size()) return bad;
                offset_min = sign * (oh * 60 + om);
            }
        }
    }
    // The order matters: the month is checked before days_in_month uses it. A second of 60 is
    // refused, so leap seconds do not parse.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return bad;
    // Subtracting the offset turns local time into UTC: 14:05 at +01:00 becomes 13:05.
    int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_min * 60;
    return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                                  std::chrono::nanoseconds(nanos)));
}

// --- Stmt ---

Stmt::Stmt(Stmt&& o) noexcept
    : s_(std::exchange(o.s_, nullptr)), db_(o.db_), cached_(o.cached_), bind_rc_(o.bind_rc_) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        // The statement held so far is released first, or an own one would leak and a cached one
        // would stay unreset.
        let_go();
        s_ = std::exchange(o.s_, nullptr);
        db_ = o.db_;
        cached_ = o.cached_;
        bind_rc_ = o.bind_rc_;
    }
    return *this;
}

Stmt::~Stmt() { let_go(); }

void Stmt::let_go() {
    if (!s_) return;
    if (cached_) {
        // Reset ends the statement's hold on its read snapshot or lock; clearing the bindings
        // drops the pointers left by bind_text_kept before their strings die. The map in Db still
        // owns the statement.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    } else {
        sqlite3_finalize(s_);
    }
    s_ = nullptr;
}

Stmt& Stmt::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so temporaries are fine. A
    // view whose data() is null binds NULL rather than an empty string.
    int rc = sqlite3_bind_text64(s_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    // The first failure is kept and later binds cannot hide it. reset() does not clear it either,
    // so each later step of this Stmt fails.
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Stmt& Stmt::bind_text_kept(int index, const std::string& value) {
    int rc = sqlite3_bind_text64(s_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Stmt& Stmt::bind_int64(int index, int64_t value) {
    int rc = sqlite3_bind_int64(s_, index, value);
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Result<bool> Stmt::step() {
    // The connection's message may have been replaced since the bind, so the code speaks.
    if (bind_rc_ != SQLITE_OK) return Error(sqlite3_errstr(bind_rc_));
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // SQLite's message describes the latest call on the connection, so it is read before anything
    // else runs there.
    return db_->error(rc);
}

Status Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r.ok()) return r.error();
        if (!r.value()) return {};
    }
}

void Stmt::reset() { sqlite3_reset(s_); }

std::string Stmt::column_text(int col) const {
    const auto* p = sqlite3_column_text(s_, col);
    if (!p) return {};
    // The size is asked for after the text, since converting a value to text can change its
    // length; using it also keeps embedded NUL bytes.
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

int64_t Stmt::column_int64(int col) const { return sqlite3_column_int64(s_, col); }

bool Stmt::column_is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

std::string Stmt::column_name(int col) const {
    const char* n = sqlite3_column_name(s_, col);
    return n ? n : "";
}

Result<SysTime> Stmt::column_time(int col) const {
    // Stays as it is for NULL, which ends in the error below: a missing timestamp is a failure,
    // not a zero time.
    const char* go_type = "<nil>";
    switch (sqlite3_column_type(s_, col)) {
        case SQLITE_INTEGER: {
            // Thirteen digits and more are taken as milliseconds: too large for seconds.
            int64_t v = sqlite3_column_int64(s_, col);
            // 1740834309 is read as seconds, 1740834309000 as milliseconds of the same instant.
            if (v > 1000000000000LL || v < -1000000000000LL) return SysTime(std::chrono::milliseconds(v));
            return SysTime(std::chrono::seconds(v));
        }
        case SQLITE_TEXT: {
            auto t = parse_timestamp(column_text(col));
            if (t.ok()) return t;
            go_type = "string";
            break;
        }
        case SQLITE_FLOAT:
            go_type = "float64";
            break;
        case SQLITE_BLOB:
            go_type = "[]uint8";
            break;
        default:
            break;
    }
    return Error("sql: Scan error on column index " + std::to_string(col) + ", name " + quote(column_name(col)) +
                 ": unsupported Scan, storing driver.Value type " + go_type + " into type *time.Time");
}

// --- Conn ---

Conn::~Conn() {
    // A moved-from Conn holds null, so the connection is released once, by the last owner.
    if (db_) db_->release();
}

Status Conn::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise. It stops at the
    // first failing statement; outside a transaction the earlier ones stay in effect.
    std::string text(sql);
    int rc = sqlite3_exec(db_->h_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return db_->error(rc);
    return {};
}

Result<Stmt> Conn::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_->h_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) return db_->error(rc);
    // Text holding only white space or comments compiles without error to no statement at all.
    if (!s) return Error("sql: empty statement");
    return Stmt(s, db_, false);
}

Result<Stmt> Conn::prepare_cached(std::string_view sql) {
    if (auto it = db_->cached_.find(sql); it != db_->cached_.end()) return Stmt(it->second, db_, true);
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_->h_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                                nullptr);
    if (rc != SQLITE_OK) return db_->error(rc);
    if (!s) return Error("sql: empty statement");
    // Entries stay until Close, so the text should be fixed and values go in as parameters; text
    // built from values would add an entry for each one.
    db_->cached_.emplace(std::string(sql), s);
    return Stmt(s, db_, true);
}

int64_t Conn::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_->h_); }

int64_t Conn::changes() const { return sqlite3_changes64(db_->h_); }

sqlite3* Conn::handle() const { return db_->h_; }

Status Conn::transaction(const std::function<Status()>& body) {
    // IMMEDIATE takes the write lock here, so waiting for another writer happens before `body` has
    // done any work. SQLite refuses a BEGIN inside a transaction, so calls cannot be nested.
    if (Status st = exec("BEGIN IMMEDIATE"); !st) return st;
    Status st = body();
    if (st) st = exec("COMMIT");
    if (st) return st;
    // An interrupted statement may already have ended the transaction; otherwise the
    // rollback runs with the progress check (which sees the ended context) switched off.
    if (!sqlite3_get_autocommit(db_->h_)) {
        sqlite3_progress_handler(db_->h_, 0, nullptr, nullptr);
        sqlite3_exec(db_->h_, "ROLLBACK", nullptr, nullptr, nullptr);
        // Put back for the statements that follow, which could otherwise no longer be interrupted.
        sqlite3_progress_handler(db_->h_, kProgressSteps, &Db::on_progress, db_);
    }
    return st;
}

// --- Db ---

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, int flags) {
    static const char* vfs = [] {
        // SQLite's memory statistics take a process-wide lock around every allocation, and
        // nothing here reads them. The setting only applies before the library first starts,
        // which looking up a file-system layer does.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return wal_coalescing_vfs();
    }();
    sqlite3* h = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &h, flags, vfs);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // the text is therefore copied before the close.
        std::string msg = with_system_errno(h ? sqlite3_errmsg(h) : sqlite3_errstr(rc), h, rc);
        sqlite3_close_v2(h);
        return Error(msg);
    }
    return std::unique_ptr<Db>(new Db(h));
}

Db::Db(sqlite3* h) : h_(h), current_(background()) {
    // SQLite keeps `this` for its callbacks, so a Db must stay at one address for its whole life.
    sqlite3_progress_handler(h_, kProgressSteps, &Db::on_progress, this);
    sqlite3_busy_handler(h_, &Db::on_busy, this);
}

Db::~Db() { Close(); }

void Db::Close() {
    std::unique_lock lock(mu_);
    if (closed_ && !h_) return;
    // New borrowers fail from here on; the one holding the connection finishes first.
    closed_ = true;
    cv_.notify_all();
    // A thread that still holds a Conn must not call Close: it would wait here for itself.
    cv_.wait(lock, [&] { return !busy_; });
    // Statements go before the connection, because sqlite3_close_v2 keeps a connection alive while
    // any of them remains.
    for (auto& [sql, stmt] : cached_) sqlite3_finalize(stmt);
    cached_.clear();
    if (h_) {
        sqlite3_close_v2(h_);
        h_ = nullptr;
    }
}

Result<Conn> Db::acquire(const Ctx& ctx) {
    std::unique_lock lock(mu_);
    // An ended context gets nothing, even when the connection happens to be free.
    if (ctx.done()) return Error(ctx.err());
    // False means the context ended first. A thread that asks again while holding a Conn waits for
    // itself until then.
    if (!ctx.wait_until_pred(cv_, lock, [&] { return !busy_ || closed_; })) return Error(ctx.err());
    if (closed_) return Error("sql: database is closed");
    busy_ = true;
    current_ = ctx;
    return Conn(this);
}

void Db::release() {
    {
        std::lock_guard lock(mu_);
        busy_ = false;
        // With no borrower the callbacks see the background context, so closing does not meet the
        // ended context of the last request.
        current_ = background();
    }
    // Every waiter rechecks: one whose context ended leaves, so waking only one could
    // strand the rest.
    cv_.notify_all();
}

Error Db::error(int rc) const {
    int primary = rc & 0xff;
    // BUSY counts as well as INTERRUPT, because on_busy gives up when the context ends and SQLite
    // then reports the lock.
    if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) && current_.done()) return Error(current_.err());
    return Error(with_system_errno(sqlite3_errmsg(h_), h_, rc));
}

// A non-zero answer makes SQLite stop the running statement with SQLITE_INTERRUPT.
int Db::on_progress(void* self) { return static_cast<Db*>(self)->current_.done() ? 1 : 0; }

int Db::on_busy(void* self, int count) {
    auto* db = static_cast<Db*>(self);
    const Ctx& ctx = db->current_;
    if (ctx.done()) return 0;
    auto now = Clock::now();
    // `count` is the number of earlier calls for the same lock, so 0 starts a new wait. The limit
    // is measured by the clock, not by adding up naps.
    if (count == 0) db->busy_since_ = now;
    if (now - db->busy_since_ >= kBusyTimeout) return 0;
    // Short naps first, since most locks by outside readers are brief; the wait ends at
    // once when the context does.
    ctx.wait_for(count < 10 ? 1ms : 10ms);
    return ctx.done() ? 0 : 1;
}

}  // namespace kw::store
