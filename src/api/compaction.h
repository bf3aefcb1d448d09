#pragma once
// The latest compaction report of each client, as the web client shows it.
//
// Thread safety: every operation may run from any thread; `mu_` guards the map. The map is
// never pruned: it holds one entry per client identity seen.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "compact/compact.h"

namespace kw::api {

struct userCompaction {
    std::string client_id;
    std::chrono::system_clock::time_point updated_at;
    compact::Report report;

    // {"client_id", "updated_at", "report"}
    json::Value to_json() const;
};

class CompactionLog {
public:
    // Replaces the client's entry; an empty identity is kept as "(anonymous)".
    void record(const std::string& client_id, const compact::Report& report);
    // Every entry, most recently updated first.
    std::vector<userCompaction> list() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, userCompaction> users_;
};

}  // namespace kw::api
