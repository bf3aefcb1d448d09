#include "store/schema.h"

#include <string>
#include <string_view>

#include "base/log.h"

namespace kw::store {

namespace {

// Rows are kept in the order they are written: both hot tables have integer keys that
// append, so a write touches the last pages of each tree instead of a random page of an
// ever larger file. The task identifier the clients see (random hexadecimal) is a unique
// column with an index of its own, which is small next to the rows. Indexes exist only for
// what is read: tasks newest first (created_at); events are read by id.
constexpr const char* kLogTables = R"sql(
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

CREATE TABLE IF NOT EXISTS memos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    text TEXT NOT NULL,
    author TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)sql";

std::string tasks_table(std::string_view name) {
    return "CREATE TABLE IF NOT EXISTS " + std::string(name) + R"sql( (
    seq INTEGER PRIMARY KEY,
    id TEXT UNIQUE,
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
);)sql";
}

// Files of older builds keyed tasks by their random identifier and kept indexes that no
// query reads; every chat answer paid for them.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_tasks_created ON tasks(created_at);
DROP INDEX IF EXISTS idx_tasks_status;
DROP INDEX IF EXISTS idx_events_kind;
DROP INDEX IF EXISTS idx_events_created;
)sql";

constexpr const char* kTaskColumns =
    "id, client_id, prompt, status, model, chain, worker, response, error, duration_ms, plan_json, trace_json, "
    "created_at, updated_at";

Result<bool> tasks_have_ordered_keys(Conn& c) {
    auto s = c.prepare("SELECT count(*) FROM pragma_table_info('tasks') WHERE name = 'seq'");
    if (!s) return s.error();
    auto row = s->step();
    if (!row) return row.error();
    return s->column_int64(0) > 0;
}

// Copies the tasks into a table of the current layout in the order they were created, so
// that the new keys follow that order too, and puts it in the old one's place. One
// transaction: a crash leaves the old table as it was.
Status move_tasks_to_ordered_keys(Conn& c) {
    int64_t rows = 0;
    if (auto s = c.prepare("SELECT count(*) FROM tasks"); s) {
        if (auto row = s->step(); row && *row) rows = s->column_int64(0);
    }
    log::printf("store: moving {} tasks to keys in creation order (once, for a file of an older build)", rows);
    return c.transaction([&]() -> Status {
        if (Status st = c.exec(tasks_table("tasks_ordered")); !st) return st;
        std::string copy = std::string("INSERT INTO tasks_ordered (") + kTaskColumns + ") SELECT " + kTaskColumns +
                           " FROM tasks ORDER BY created_at, rowid";
        if (Status st = c.exec(copy); !st) return st;
        return c.exec("DROP TABLE tasks; ALTER TABLE tasks_ordered RENAME TO tasks;");
    });
}

}  // namespace

Status ensure_schema(Conn& c) {
    if (Status st = c.exec(kLogTables); !st) return st;
    if (Status st = c.exec(tasks_table("tasks")); !st) return st;
    auto ordered = tasks_have_ordered_keys(c);
    if (!ordered) return ordered.error();
    if (!*ordered) {
        if (Status st = move_tasks_to_ordered_keys(c); !st) return st.error().wrap("move tasks to ordered keys");
    }
    return c.exec(kIndexes);
}

}  // namespace kw::store
