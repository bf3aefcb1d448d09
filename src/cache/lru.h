#pragma once
// A bounded LRU map from strings to strings whose entries live a fixed time from their last
// write. Safe for concurrent use. Lookups and writes are O(1); a sweeper thread owned by the
// map removes expired entries shortly after they lapse, so memory is given back even when
// nobody asks for the stale keys again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/ctx.h"

namespace kw::cache {

class ExpiringLRU {
public:
    // `capacity` 0 means unbounded; `ttl` of zero or less means entries never expire.
    // Without `background_sweep`, expired entries leave only on lookup or RemoveExpired.
    ExpiringLRU(size_t capacity, std::chrono::nanoseconds ttl, bool background_sweep = true);
    ~ExpiringLRU();
    ExpiringLRU(const ExpiringLRU&) = delete;
    ExpiringLRU& operator=(const ExpiringLRU&) = delete;

    // The value under `key`, making it the most recently used. An expired entry is dropped
    // and reads as absent.
    std::optional<std::string> Get(const std::string& key);
    // Stores `value`, replacing any older one and restarting its lifetime; evicts the least
    // recently used entry when the map is full.
    void Set(const std::string& key, std::string value);
    bool Remove(const std::string& key);
    // Drops every expired entry now and returns how many went.
    size_t RemoveExpired();
    void Clear();
    // Entries held, including expired ones the sweeper has not reached yet.
    size_t Len() const;

private:
    struct Entry;
    using Map = std::unordered_map<std::string, Entry>;
    using Order = std::list<Map::value_type*>;
    struct Entry {
        std::string value;
        Clock::time_point expires;
        Order::iterator recent;  // position in recency_
        Order::iterator aging;   // position in aging_
    };

    bool expired(const Entry& e, Clock::time_point now) const { return ttl_ > Clock::duration::zero() && now >= e.expires; }
    void erase(Map::iterator it);
    size_t remove_expired_locked(Clock::time_point now);
    void sweep();

    const size_t capacity_;
    const Clock::duration ttl_;
    // Sweeps wait this long past the oldest expiry, so one wake-up clears a batch.
    const Clock::duration grace_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    Map map_;
    Order recency_;  // least recently used first
    // Oldest write first. Every write gets the same lifetime, so this is also expiry order
    // and a sweep only ever looks at its front.
    Order aging_;
    std::thread sweeper_;
};

}  // namespace kw::cache
