#pragma once
// The IDE sessions of the web client (a chat's mode, provider, model, open tabs and rendered
// messages), kept in the coordinator's database next to the persistent store's tables, with
// the messages' text in a full-text index for searching across a workspace's chats.
//
// Every statement runs on the persistent store's single connection. A message replacement
// is one transaction over the messages and the index, whose rows share the message ids, so
// readers see a session's old messages or its new ones and the index always agrees.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json_out.h"
#include "store/sqlite.h"

namespace kw::store {
class Store;
}

namespace kw::session {

using Time = std::chrono::system_clock::time_point;

// Every member has an initialiser, so callers can name only the fields they set.

struct Session {
    std::string id{};
    std::string workspace_root{};
    std::string title{};
    std::string mode{};
    std::string provider{};
    std::string model{};
    std::string active_path{};
    std::vector<std::string> open_tabs{};
    std::optional<Time> created_at{};  // unset: written as the zero time
    std::optional<Time> updated_at{};

    json::Value to_json() const;
};
// Reads a session from a request body the way the JSON decoder fills a record: absent keys
// stay empty. Errors carry the decoder's wording.
Result<Session> session_from_json(const nlohmann::json& v);

struct Message {
    int64_t id = 0;
    std::string session_id{};
    std::string role{};  // "user" or "bot" from the web client
    std::string html{};
    std::optional<Time> created_at{};

    json::Value to_json() const;
};

struct SearchHit {
    std::string session_id{};
    std::string session_title{};
    std::string role{};
    std::string snippet{};

    json::Value to_json() const;
};

inline constexpr int kDefaultLimit = 20;

// The database's answer when a row is not there, as clients know it.
inline constexpr const char* kNoRows = "sql: no rows in result set";

// "sess_" and the current time in nanoseconds since 1970.
std::string NewID();

class Store {
public:
    // Creates the tables and the index when they are missing.
    static Result<std::unique_ptr<Store>> New(const Ctx& ctx, store::Store& persistent);

    // Newest updated_at first; every workspace when `root` is empty; limit <= 0 means 20.
    Result<std::vector<Session>> List(const Ctx& ctx, const std::string& root, int limit);
    Result<Session> Get(const Ctx& ctx, const std::string& id);
    Status Create(const Ctx& ctx, const Session& s);
    // Sets every field from `s` and moves updated_at; kNoRows when there is no such session.
    Status Update(const Ctx& ctx, const Session& s);
    // The session and its messages and index rows.
    Status Delete(const Ctx& ctx, const std::string& id);
    Result<std::vector<Message>> GetMessages(const Ctx& ctx, const std::string& session_id);
    // Replaces all messages of the session (existing or not) in one transaction.
    Status ReplaceMessages(const Ctx& ctx, const std::string& session_id, const std::vector<Message>& messages);
    // Hits in sessions of exactly this root, newest session first; limit <= 0 means 20.
    Result<std::vector<SearchHit>> Search(const Ctx& ctx, const std::string& root, const std::string& query, int limit);

private:
    explicit Store(store::Db& db) : db_(db) {}
    store::Db& db_;
};

}  // namespace kw::session
