#pragma once
// Progress records of running requests, kept in a ring for the developer panel and sent to
// streaming clients as they happen.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_out.h"

namespace kw::activity {

// Members all have initialisers, so emitters can name only what they set
// ({.kind = "inference", .label = "Generating answer"}).
struct Activity {
    std::string request_id{};
    std::string client_id{};
    std::string kind{};  // planning, inference, tool_call, node_selected, error, ui_action, ...
    std::string label{};
    std::string detail{};
    std::string node{};
    int64_t duration_ms = 0;
    int64_t timestamp = 0;  // milliseconds since 1970; filled in when zero
};
json::Value to_json(const Activity& a);

// Milliseconds since 1970-01-01 UTC.
int64_t now_ms();

// Anything that accepts progress records.
class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void Emit(Activity a) = 0;
};

// Passes the record on with its time filled in; nothing happens without an emitter.
void Emit(Emitter* e, Activity a);

class Bus {
public:
    Bus(size_t capacity, bool enabled);

    void Record(Activity a);
    // Newest first, filtered by client and request when those are non-empty; at most
    // `limit` records when it is positive.
    std::vector<Activity> Recent(int limit, const std::string& client_id, const std::string& request_id) const;
    bool Enabled() const { return enabled_.load(); }
    void SetEnabled(bool on) { enabled_.store(on); }

private:
    const size_t capacity_;
    std::atomic<bool> enabled_;
    mutable std::mutex mu_;
    // A ring, guarded by mu_: until it is full, records_ grows and is oldest first; then
    // next_ names the oldest, which the next record replaces. Replacing is a swap, so the
    // lock every request takes never frees the strings of the record it drops.
    std::vector<Activity> records_;
    size_t next_ = 0;
};

}  // namespace kw::activity
