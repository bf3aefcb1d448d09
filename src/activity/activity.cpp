#include "activity/activity.h"

#include <chrono>

namespace kw::activity {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json::Value to_json(const Activity& a) {
    json::Value v = json::Value::object();
    v["request_id"] = a.request_id;
    if (!a.client_id.empty()) v["client_id"] = a.client_id;
    v["kind"] = a.kind;
    v["label"] = a.label;
    if (!a.detail.empty()) v["detail"] = a.detail;
    if (!a.node.empty()) v["node"] = a.node;
    if (a.duration_ms != 0) v["duration_ms"] = a.duration_ms;
    v["timestamp"] = a.timestamp;
    return v;
}

void Emit(Emitter* e, Activity a) {
    if (!e) return;
    if (a.timestamp == 0) a.timestamp = now_ms();
    e->Emit(std::move(a));
}

Bus::Bus(size_t capacity, bool enabled) : capacity_(capacity), enabled_(enabled) {}

void Bus::Record(Activity a) {
    if (!enabled_.load()) return;
    if (a.timestamp == 0) a.timestamp = now_ms();
    if (capacity_ == 0) return;
    std::lock_guard lock(mu_);
    if (records_.size() < capacity_) {
        records_.push_back(std::move(a));
        return;
    }
    std::swap(records_[next_], a);  // `a` now holds the dropped record, freed after the lock
    next_ = (next_ + 1) % capacity_;
}

std::vector<Activity> Bus::Recent(int limit, const std::string& client_id, const std::string& request_id) const {
    std::vector<Activity> copy;  // oldest first
    {
        std::lock_guard lock(mu_);
        copy.reserve(records_.size());
        copy.insert(copy.end(), records_.begin() + static_cast<std::ptrdiff_t>(next_), records_.end());
        copy.insert(copy.end(), records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(next_));
    }
    std::vector<Activity> out;
    for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
        if (!client_id.empty() && it->client_id != client_id) continue;
        if (!request_id.empty() && it->request_id != request_id) continue;
        out.push_back(std::move(*it));
        if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    }
    return out;
}

}  // namespace kw::activity
