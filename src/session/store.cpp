/*
 * Creates the session tables and moves sessions and messages between database rows, structs and
 * JSON. The schema runs before a Store is handed out, so the other methods can rely on the tables
 * being there. Session reads share one column list and one row reader, which must agree on the
 * order of columns. Session rows and message lists are saved by separate calls, and a message save
 * also maintains the full-text rows that the search reads and moves the session's updated_at.
 */
#include "session/store.h"

#include "base/gotext.h"
#include "base/json_in.h"
#include "session/text.h"
#include "store/query.h"
#include "store/store.h"

namespace kw::session {

namespace {

using store::Conn;
using store::Stmt;
using store::query;
using store::run;
using store::run_on;

// Session times are written to the millisecond (the columns' CURRENT_TIMESTAMP default has
// whole seconds), so chats changed within one second still list in the order they changed.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS ide_sessions (
    id TEXT PRIMARY KEY,
    workspace_root TEXT NOT NULL,
    title TEXT,
    mode TEXT DEFAULT 'ask',
    provider TEXT,
    model TEXT,
    active_path TEXT,
    open_tabs_json TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_ide_sessions_ws ON ide_sessions(workspace_root);
CREATE INDEX IF NOT EXISTS idx_ide_sessions_ws_updated ON ide_sessions(workspace_root, updated_at);
CREATE TABLE IF NOT EXISTS ide_session_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES ide_sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    html TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_ide_msgs_session ON ide_session_messages(session_id);
CREATE VIRTUAL TABLE IF NOT EXISTS ide_session_messages_fts USING fts5(
    session_id UNINDEXED,
    role UNINDEXED,
    body
);
)sql";

// The index rows of a session's messages (from a given message id on), found through the
// messages' ids: the index's own session column is not indexed, and a scan of it would make
// every save cost as much as the whole index.
constexpr const char* kDeleteIndexRows =
    "DELETE FROM ide_session_messages_fts WHERE rowid IN (SELECT id FROM ide_session_messages WHERE session_id = ?)";
// Like the statement above, this finds its rows through the message table, so it has to run before
// the messages themselves are deleted.
constexpr const char* kDeleteIndexRowsFrom =
    "DELETE FROM ide_session_messages_fts WHERE rowid IN "
    "(SELECT id FROM ide_session_messages WHERE session_id = ? AND id >= ?)";

// Go's zero time.Time, which an unset time has always been written as.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

json::Value time_json(const std::optional<Time>& t) { return t ? json::Value(format_rfc3339(*t)) : json::Value(kZeroTime); }

// An empty list is stored as the JSON text null, which tabs_from reads back as an empty list
// because it is not an array.
std::string tabs_json(const std::vector<std::string>& tabs) {
    return tabs.empty() ? "null" : json::encode_compact(json::Value(tabs));
}

// Lenient on purpose of reading any stored text: what is not a JSON array gives no tabs, and
// elements that are not strings are dropped, so ["a.cpp", 3] yields just a.cpp.
std::vector<std::string> tabs_from(const std::string& text) {
    std::vector<std::string> out;
    // The false turns parse exceptions off; malformed text comes back as a discarded value, which
    // fails the array test below.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (!v.is_array()) return out;
    for (const auto& t : v)
        if (t.is_string()) out.push_back(t.get<std::string>());
    return out;
}

// A DATETIME column; NULL leaves the time unset.
Status read_time(const Stmt& s, int col, std::optional<Time>* out) {
    if (s.column_is_null(col)) return {};
    auto t = s.column_time(col);
    if (!t) return t.error();
    *out = *t;
    return {};
}

// read_session picks these up by position, 0 for id to 9 for updated_at, so a column added or
// moved here must be changed there too.
constexpr const char* kSessionColumns =
    "id, workspace_root, title, mode, provider, model, active_path, open_tabs_json, created_at, updated_at";

Status read_session(const Stmt& s, Session& out) {
    out.id = s.column_text(0);
    out.workspace_root = s.column_text(1);
    out.title = s.column_text(2);
    out.mode = s.column_text(3);
    out.provider = s.column_text(4);
    out.model = s.column_text(5);
    out.active_path = s.column_text(6);
    out.open_tabs = tabs_from(s.column_text(7));
    if (Status st = read_time(s, 8, &out.created_at); !st) return st;
    return read_time(s, 9, &out.updated_at);
}

}  // namespace

json::Value Session::to_json() const {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["workspace_root"] = workspace_root;
    v["title"] = title;
    v["mode"] = mode;
    v["provider"] = provider;
    v["model"] = model;
    v["active_path"] = active_path;
    // No open tabs goes out as null, not as an empty array.
    v["open_tabs"] = open_tabs.empty() ? json::Value(nullptr) : json::Value(open_tabs);
    v["created_at"] = time_json(created_at);
    v["updated_at"] = time_json(updated_at);
    return v;
}

Result<Session> session_from_json(const nlohmann::json& v) {
    Session s;
    // The times are first taken as raw JSON, since they need parsing of their own; a key that is
    // absent leaves its value null.
    nlohmann::json created, updated;
    json::ObjectDecoder d(v, "session.Session");
    d.field("id", &s.id)
        .field("workspace_root", &s.workspace_root)
        .field("title", &s.title)
        .field("mode", &s.mode)
        .field("provider", &s.provider)
        .field("model", &s.model)
        .field("active_path", &s.active_path)
        .field("open_tabs", &s.open_tabs)
        .field("created_at", &created)
        .field("updated_at", &updated);
    if (!d.status()) return d.status().error();
    // Each raw value is paired with the field it fills, so both times follow the same rules: null
    // leaves the field unset, anything else must be an RFC 3339 string, and the first failure ends
    // the read.
    for (auto [raw, out] : {std::pair{&created, &s.created_at}, std::pair{&updated, &s.updated_at}}) {
        if (raw->is_null()) continue;
        if (!raw->is_string()) return Error("parsing time " + quote(raw->dump()) + ": expected a string");
        auto t = parse_rfc3339(raw->get<std::string>());
        if (!t) return t.error();
        *out = *t;
    }
    return s;
}

json::Value Message::to_json() const {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["session_id"] = session_id;
    v["role"] = role;
    v["html"] = html;
    v["created_at"] = time_json(created_at);
    return v;
}

json::Value SearchHit::to_json() const {
    json::Value v = json::Value::object();
    v["session_id"] = session_id;
    v["session_title"] = session_title;
    v["role"] = role;
    v["snippet"] = snippet;
    return v;
}

std::string NewID() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return "sess_" + std::to_string(ns.count());
}

// Every schema statement is IF NOT EXISTS, so running it on a database that already has the tables
// keeps their rows. The Store holds only a reference to the database, which must therefore outlive
// it.
Result<std::unique_ptr<Store>> Store::New(const Ctx& ctx, store::Store& persistent) {
    store::Db& db = persistent.db();
    if (Status st = db.with_conn(ctx, [](Conn& c) { return c.exec(kSchema); }); !st) return st.error();
    return std::unique_ptr<Store>(new Store(db));
}

Result<std::vector<Session>> Store::List(const Ctx& ctx, const std::string& root, int limit) {
    if (limit <= 0) limit = kDefaultLimit;
    // The parameters are numbered so that the limit is ?1 whether or not the root condition is
    // present. Only fixed text is joined into the statement; the root itself is bound.
    std::string sql = std::string("SELECT ") + kSessionColumns + " FROM ide_sessions" +
                      (root.empty() ? "" : " WHERE workspace_root = ?2") + " ORDER BY updated_at DESC LIMIT ?1";
    return query<Session>(
        db_, ctx, sql,
        [&](Stmt& st) {
            st.bind_int64(1, limit);
            if (!root.empty()) st.bind_text(2, root);
        },
        read_session);
}

Result<Session> Store::Get(const Ctx& ctx, const std::string& id) {
    auto found = query<Session>(
        db_, ctx, std::string("SELECT ") + kSessionColumns + " FROM ide_sessions WHERE id = ?",
        [&](Stmt& st) { st.bind_text(1, id); }, read_session);
    if (!found) return found.error();
    // The id is the primary key, so there is one row or none, and none becomes an error here
    // rather than an empty session.
    if (found->empty()) return Error(kNoRows);
    return std::move(found->front());
}

// A plain insert: an id that is already stored fails on the primary key and does not overwrite the
// session. The times in `s` are ignored, as both columns take the database's current time.
Status Store::Create(const Ctx& ctx, const Session& s) {
    return run(db_, ctx,
               "INSERT INTO ide_sessions (id, workspace_root, title, mode, provider, model, active_path, open_tabs_json, "
               "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
               "strftime('%Y-%m-%d %H:%M:%f', 'now'), strftime('%Y-%m-%d %H:%M:%f', 'now'))",
               [&](Stmt& st) {
                   st.bind_text(1, s.id)
                       .bind_text(2, s.workspace_root)
                       .bind_text(3, s.title)
                       .bind_text(4, s.mode)
                       .bind_text(5, s.provider)
                       .bind_text(6, s.model)
                       .bind_text(7, s.active_path)
                       .bind_text(8, tabs_json(s.open_tabs));
               });
}

// The workspace root and created_at are not among the columns set, so a session stays in its
// workspace whatever `s` says.
Status Store::Update(const Ctx& ctx, const Session& s) {
    return db_.with_conn(ctx, [&](Conn& c) -> Status {
        Status st = run_on(c,
                               "UPDATE ide_sessions SET title = ?, mode = ?, provider = ?, model = ?, active_path = ?, "
                               "open_tabs_json = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?",
                               [&](Stmt& q) {
                                   q.bind_text(1, s.title)
                                       .bind_text(2, s.mode)
                                       .bind_text(3, s.provider)
                                       .bind_text(4, s.model)
                                       .bind_text(5, s.active_path)
                                       .bind_text(6, tabs_json(s.open_tabs))
                                       .bind_text(7, s.id);
                               });
        if (!st) return st;
        // The count belongs to the latest statement on the connection, so it is read before
        // anything else runs there. SQLite counts a matched row even if its values did not change,
        // so zero means that the id is unknown.
        if (c.changes() == 0) return Error(kNoRows);
        return {};
    });
}

Status Store::Delete(const Ctx& ctx, const std::string& id) {
    // Foreign keys are not enforced on the shared connection, so the messages and their
    // index rows go explicitly, together with the session.
    return db_.with_conn(ctx, [&](Conn& c) {
        return c.transaction([&]() -> Status {
            // The order matters: the index rows are found through the messages, so deleting the
            // messages first would leave the index rows behind. An unknown id deletes nothing and
            // still succeeds.
            for (const char* sql : {kDeleteIndexRows, "DELETE FROM ide_session_messages WHERE session_id = ?",
                                    "DELETE FROM ide_sessions WHERE id = ?"})
                if (Status st = run_on(c, sql, [&](Stmt& q) { q.bind_text(1, id); }); !st) return st;
            return {};
        });
    });
}

// Ids grow in the order of insertion, so ordering by them gives the chat in the order it was
// saved. A session without messages, or an unknown one, gives an empty list.
Result<std::vector<Message>> Store::GetMessages(const Ctx& ctx, const std::string& session_id) {
    return query<Message>(
        db_, ctx, "SELECT id, session_id, role, html, created_at FROM ide_session_messages WHERE session_id = ? ORDER BY id",
        [&](Stmt& st) { st.bind_text(1, session_id); },
        [](const Stmt& st, Message& m) -> Status {
            m.id = st.column_int64(0);
            m.session_id = st.column_text(1);
            m.role = st.column_text(2);
            m.html = st.column_text(3);
            return read_time(st, 4, &m.created_at);
        });
}

Status Store::ReplaceMessages(const Ctx& ctx, const std::string& session_id, const std::vector<Message>& messages) {
    return db_.with_conn(ctx, [&](Conn& c) {
        return c.transaction([&]() -> Status {
            // A chat saves its whole list after every turn, so most of it is what is stored
            // already: rows that stay the same (role and HTML, in order) are kept, and only
            // the rest is deleted and written again, in the same one transaction.
            struct Stored {
                int64_t id;
                std::string role, html;
            };
            // Read inside the transaction, so the comparison is made against the same rows that
            // are then changed.
            auto stored = query<Stored>(
                c, "SELECT id, role, html FROM ide_session_messages WHERE session_id = ? ORDER BY id",
                [&](Stmt& q) { q.bind_text(1, session_id); },
                [](const Stmt& q, Stored& m) -> Status {
                    m = {q.column_int64(0), q.column_text(1), q.column_text(2)};
                    return {};
                });
            if (!stored) return stored.error();
            // Counts the common prefix only. With A, B, C stored and A, X, C given it stops at 1:
            // B and C are deleted, and X and C are inserted with new ids. Rows in the prefix keep
            // their id and created_at; those fields of the given messages are not looked at.
            size_t kept = 0;
            while (kept < stored->size() && kept < messages.size() && (*stored)[kept].role == messages[kept].role &&
                   (*stored)[kept].html == messages[kept].html)
                ++kept;
            // Skipped when the new list only extends the stored one. A list that is merely shorter
            // ends the prefix at its own length, so the surplus rows are deleted and nothing is
            // inserted.
            if (kept < stored->size()) {
                const int64_t first_gone = (*stored)[kept].id;
                for (const char* sql : {kDeleteIndexRowsFrom, "DELETE FROM ide_session_messages WHERE session_id = ? AND id >= ?"})
                    if (Status st = run_on(c, sql, [&](Stmt& q) { q.bind_text(1, session_id).bind_int64(2, first_gone); }); !st)
                        return st;
            }
            auto add = c.prepare("INSERT INTO ide_session_messages (session_id, role, html) VALUES (?, ?, ?)");
            if (!add) return add.error();
            // The index row shares the message's id, so the two tables can be checked
            // against each other row by row.
            auto index = c.prepare("INSERT INTO ide_session_messages_fts (rowid, session_id, role, body) VALUES (?, ?, ?, ?)");
            if (!index) return index.error();
            for (size_t i = kept; i < messages.size(); ++i) {
                const Message& m = messages[i];
                // Both statements are prepared once and reused for each message; SQLite refuses
                // new bindings on a statement that has run until it is reset.
                add->reset();
                add->bind_text(1, session_id).bind_text(2, m.role).bind_text(3, m.html);
                if (Status st = add->run(); !st) return st;
                index->reset();
                // The row id is taken straight after the message insert, before the index insert
                // can change it. The indexed body is the HTML passed through stripHTML, while the
                // message row keeps the HTML as given.
                index->bind_int64(1, c.last_insert_rowid()).bind_text(2, session_id).bind_text(3, m.role).bind_text(4, stripHTML(m.html));
                if (Status st = index->run(); !st) return st;
            }
            // Runs even if no message changed, so saving an identical list still moves the session
            // to the front of List. For a session that has no row it matches nothing, which is not
            // treated as an error, and the messages stay stored.
            return run_on(c, "UPDATE ide_sessions SET updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?",
                              [&](Stmt& q) { q.bind_text(1, session_id); });
        });
    });
}

}  // namespace kw::session
