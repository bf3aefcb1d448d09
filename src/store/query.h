#pragma once
// The two shapes of statement work on the shared connection: a query read row by row into
// records, and a statement that returns no rows. Each comes on a borrowed connection (for
// work inside a transaction) and on the database (borrowing for the one statement). The
// statements are compiled once per connection and kept.

#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace kw::store {

// Runs a query and reads each row into a T. `bind` sets the parameters, `read` fills one
// record from the current row and may fail (a timestamp that does not parse).
template <class T, class Bind, class Read>
Result<std::vector<T>> query(Conn& c, std::string_view sql, Bind bind, Read read) {
    auto s = c.prepare_cached(sql);
    if (!s) return s.error();
    bind(*s);
    std::vector<T> out;
    for (;;) {
        auto row = s->step();
        if (!row) return row.error();
        if (!*row) return out;
        T rec;
        if (Status st = read(*s, rec); !st) return st.error();
        out.push_back(std::move(rec));
    }
}

template <class T, class Bind, class Read>
Result<std::vector<T>> query(Db& db, const Ctx& ctx, std::string_view sql, Bind bind, Read read) {
    return db.with_conn(ctx, [&](Conn& c) { return query<T>(c, sql, bind, read); });
}

// Runs one statement that returns no rows.
template <class Bind>
Status run_on(Conn& c, std::string_view sql, Bind bind) {
    auto s = c.prepare_cached(sql);
    if (!s) return s.error();
    bind(*s);
    return s->run();
}

template <class Bind>
Status run(Db& db, const Ctx& ctx, std::string_view sql, Bind bind) {
    return db.with_conn(ctx, [&](Conn& c) { return run_on(c, sql, bind); });
}

}  // namespace kw::store
