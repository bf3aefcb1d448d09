// The expiring LRU map; see lru.h.
#include "cache/lru.h"

#include <algorithm>

namespace kw::cache {

namespace {

// Half of the allowed removal delay (a hundredth of the lifetime), leaving the other half
// for scheduling; never below a tenth of a millisecond so short test lifetimes do not spin.
Clock::duration graceFor(Clock::duration ttl) {
    if (ttl <= Clock::duration::zero()) return Clock::duration::zero();
    return std::max<Clock::duration>(ttl / 200, std::chrono::microseconds(100));
}

}  // namespace

ExpiringLRU::ExpiringLRU(size_t capacity, std::chrono::nanoseconds ttl, bool background_sweep)
    : capacity_(capacity), ttl_(std::chrono::duration_cast<Clock::duration>(ttl)), grace_(graceFor(ttl_)) {
    if (background_sweep && ttl_ > Clock::duration::zero()) sweeper_ = std::thread([this] { sweep(); });
}

ExpiringLRU::~ExpiringLRU() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

std::optional<std::string> ExpiringLRU::Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    if (expired(it->second, Clock::now())) {
        erase(it);
        return std::nullopt;
    }
    recency_.splice(recency_.end(), recency_, it->second.recent);
    return it->second.value;
}

void ExpiringLRU::Set(const std::string& key, std::string value) {
    bool was_empty;
    {
        std::lock_guard lock(mu_);
        // Taken under the lock so that the aging order stays the expiry order.
        const auto expires = Clock::now() + ttl_;
        was_empty = map_.empty();
        auto [it, inserted] = map_.try_emplace(key);
        Entry& e = it->second;
        e.value = std::move(value);
        e.expires = expires;
        if (inserted) {
            e.recent = recency_.insert(recency_.end(), &*it);
            e.aging = aging_.insert(aging_.end(), &*it);
        } else {
            recency_.splice(recency_.end(), recency_, e.recent);
            aging_.splice(aging_.end(), aging_, e.aging);
        }
        if (capacity_ > 0 && map_.size() > capacity_) erase(map_.find(recency_.front()->first));
    }
    // The sweeper sleeps without a deadline while the map is empty; later writes expire
    // after the current front, so only the first one needs to wake it.
    if (was_empty) wake_.notify_all();
}

bool ExpiringLRU::Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    erase(it);
    return true;
}

size_t ExpiringLRU::RemoveExpired() {
    std::lock_guard lock(mu_);
    return remove_expired_locked(Clock::now());
}

void ExpiringLRU::Clear() {
    std::lock_guard lock(mu_);
    recency_.clear();
    aging_.clear();
    map_.clear();
}

size_t ExpiringLRU::Len() const {
    std::lock_guard lock(mu_);
    return map_.size();
}

void ExpiringLRU::erase(Map::iterator it) {
    recency_.erase(it->second.recent);
    aging_.erase(it->second.aging);
    map_.erase(it);
}

size_t ExpiringLRU::remove_expired_locked(Clock::time_point now) {
    size_t removed = 0;
    while (!aging_.empty() && expired(aging_.front()->second, now)) {
        erase(map_.find(aging_.front()->first));
        ++removed;
    }
    return removed;
}

void ExpiringLRU::sweep() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (aging_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = aging_.front()->second.expires + grace_;
        if (Clock::now() < due) {
            // Woken early by a write or by shutdown; the loop re-reads the front either way.
            wake_.wait_until(lock, due);
            continue;
        }
        remove_expired_locked(Clock::now());
    }
}

}  // namespace kw::cache
