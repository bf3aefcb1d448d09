#pragma once
// A SQLite file-system layer over the default one that writes each commit's write-ahead
// log frames with one system call.
//
// SQLite writes a frame as two calls (a 24-byte header, then the page), so a transaction
// that changes 60 pages costs 120 writes; on a virtualised machine the calls, not the bytes,
// are what it pays for (two pwrites per frame measured 5 us, one write per commit 0.7 us a
// frame). Writes that continue the log are gathered in memory and written when the commit
// frame's page arrives, inside the same call SQLite makes for that page: a failure reaches
// SQLite exactly where it expects one and fails the commit, and a commit that succeeded is
// in the file before SQLite returns. Anything else on the log (a read, a sync, a size
// query, a truncate, a write elsewhere, closing) writes what is gathered first. The main
// database file and every other file pass through untouched.

namespace kw::store {

// The layer's registered name for sqlite3_open_v2 (registered on first use), or nullptr
// when it could not be registered (the default layer is used then).
const char* wal_coalescing_vfs();

}  // namespace kw::store
