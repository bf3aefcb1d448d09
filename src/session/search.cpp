// Searching the messages of a workspace's sessions, newest session first.
//
// Ranking every match by its session's updated_at costs a lookup per match, which is fine
// for a specific word and far too slow for a common one (a word in most messages means
// reading most of the database). So the search is planned by how many messages match,
// counted only as far as the choice needs:
//   - few matches: rank them all directly;
//   - more: walk the workspace's sessions newest first and take each one's matches until
//     the page is full. A session's messages are written in one transaction on the one
//     connection, so their ids (shared with the index rows) form one range, and a session's
//     matches are the matching ids in that range: looked up in the list of matching ids
//     when it is of moderate size, or asked of the index per session when the word is so
//     common that a few sessions fill the page anyway.
// Only the hits of the page get a snippet.

#include <algorithm>

#include "session/store.h"
#include "session/text.h"
#include "store/query.h"

namespace kw::session {

namespace {

using store::Conn;
using store::Stmt;

constexpr int64_t kDirectRankingMax = 400;
constexpr int64_t kIdListMax = 5000;

constexpr const char* kMatchIds =
    "SELECT rowid FROM ide_session_messages_fts WHERE ide_session_messages_fts MATCH ?1 ORDER BY rowid LIMIT ?2";

constexpr const char* kRankMatches =
    "SELECT h.session_id, h.title, h.role, snippet(ide_session_messages_fts, 2, '**', '**', '…', 12) "
    "FROM (SELECT f.rowid AS rid, f.session_id, s.title, f.role, s.updated_at AS upd "
    "      FROM ide_session_messages_fts f JOIN ide_sessions s ON s.id = f.session_id "
    "      WHERE ide_session_messages_fts MATCH ?1 AND s.workspace_root = ?2 "
    "      ORDER BY s.updated_at DESC, f.rowid DESC LIMIT ?3) h "
    "CROSS JOIN ide_session_messages_fts ON ide_session_messages_fts.rowid = h.rid "
    "WHERE ide_session_messages_fts MATCH ?1 "
    "ORDER BY h.upd DESC, h.rid DESC";

constexpr const char* kSessionsNewestFirst =
    "SELECT s.id, s.title, (SELECT min(id) FROM ide_session_messages WHERE session_id = s.id), "
    "(SELECT max(id) FROM ide_session_messages WHERE session_id = s.id) "
    "FROM ide_sessions s WHERE s.workspace_root = ? ORDER BY s.updated_at DESC";

constexpr const char* kMatchesInRange =
    "SELECT rowid FROM ide_session_messages_fts WHERE ide_session_messages_fts MATCH ?1 "
    "AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid DESC";

constexpr const char* kHitDetail =
    "SELECT session_id, role, snippet(ide_session_messages_fts, 2, '**', '**', '…', 12) "
    "FROM ide_session_messages_fts WHERE ide_session_messages_fts MATCH ?1 AND rowid = ?2";

Result<std::vector<int64_t>> matching_ids(Conn& c, const std::string& match, int64_t cap) {
    return store::query<int64_t>(
        c, kMatchIds, [&](Stmt& st) { st.bind_text(1, match).bind_int64(2, cap); },
        [](const Stmt& st, int64_t& id) -> Status {
            id = st.column_int64(0);
            return {};
        });
}

struct PageEntry {
    int64_t message_id;
    std::string session_id;
    std::string title;
};

// The page's messages, walking sessions newest first. `ids` (ascending) holds every
// matching id, or is null when the index is to be asked per session.
Result<std::vector<PageEntry>> page_by_sessions(Conn& c, const std::string& match, const std::string& root,
                                                int limit, const std::vector<int64_t>* ids) {
    auto walk = c.prepare(kSessionsNewestFirst);
    if (!walk) return walk.error();
    walk->bind_text(1, root);
    auto in_range = c.prepare(kMatchesInRange);
    if (!in_range) return in_range.error();
    std::vector<PageEntry> page;
    while (static_cast<int>(page.size()) < limit) {
        auto row = walk->step();
        if (!row) return row.error();
        if (!*row) break;
        if (walk->column_is_null(2)) continue;  // no messages
        int64_t lo = walk->column_int64(2), hi = walk->column_int64(3);
        std::vector<int64_t> found;
        if (ids) {
            auto end = std::upper_bound(ids->begin(), ids->end(), hi);
            for (auto it = end; it != ids->begin() && *(it - 1) >= lo; --it) found.push_back(*(it - 1));
        } else {
            in_range->reset();
            in_range->bind_text(1, match).bind_int64(2, lo).bind_int64(3, hi);
            for (;;) {
                auto r = in_range->step();
                if (!r) return r.error();
                if (!*r) break;
                found.push_back(in_range->column_int64(0));
            }
        }
        for (int64_t id : found) {
            if (static_cast<int>(page.size()) == limit) break;
            page.push_back({id, walk->column_text(0), walk->column_text(1)});
        }
    }
    return page;
}

Result<std::vector<SearchHit>> with_details(Conn& c, const std::string& match, const std::vector<PageEntry>& page) {
    auto detail = c.prepare(kHitDetail);
    if (!detail) return detail.error();
    std::vector<SearchHit> hits;
    for (const auto& e : page) {
        detail->reset();
        detail->bind_text(1, match).bind_int64(2, e.message_id);
        auto row = detail->step();
        if (!row) return row.error();
        // The range rule holds for every session the store wrote; a row of another
        // session is never shown under this one.
        if (!*row || detail->column_text(0) != e.session_id) continue;
        hits.push_back({e.session_id, e.title, detail->column_text(1), detail->column_text(2)});
    }
    return hits;
}

}  // namespace

Result<std::vector<SearchHit>> Store::Search(const Ctx& ctx, const std::string& root, const std::string& text,
                                             int limit) {
    if (limit <= 0) limit = kDefaultLimit;
    std::string match = sanitizeFTSQuery(text);
    if (match.empty()) return std::vector<SearchHit>{};
    return db_.with_conn(ctx, [&](Conn& c) -> Result<std::vector<SearchHit>> {
        auto ids = matching_ids(c, match, kIdListMax + 1);
        if (!ids) return ids.error();
        if (static_cast<int64_t>(ids->size()) <= kDirectRankingMax) {
            return store::query<SearchHit>(
                c, kRankMatches, [&](Stmt& st) { st.bind_text(1, match).bind_text(2, root).bind_int64(3, limit); },
                [](const Stmt& st, SearchHit& h) -> Status {
                    h = {st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)};
                    return {};
                });
        }
        bool complete = static_cast<int64_t>(ids->size()) <= kIdListMax;
        auto page = page_by_sessions(c, match, root, limit, complete ? &*ids : nullptr);
        if (!page) return page.error();
        return with_details(c, match, *page);
    });
}

}  // namespace kw::session
