#pragma once
// The tables of the store and how a file written by an older build is brought to them.

#include "base/error.h"
#include "store/sqlite.h"

namespace kw::store {

// Creates whatever tables and indexes are missing and moves an older file to the current
// layout, keeping every row. Safe to run at every open.
Status ensure_schema(Conn& c);

}  // namespace kw::store
