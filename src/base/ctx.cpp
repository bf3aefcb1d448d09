#include "base/ctx.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace kw {

const std::string Ctx::kCanceled = "context canceled";
const std::string Ctx::kDeadlineExceeded = "context deadline exceeded";

struct Ctx::State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string reason;
    bool has_deadline = false;
    Clock::time_point deadline{};
    std::vector<std::weak_ptr<State>> children;
    size_t children_sweep_at = 16;
    std::map<int, std::function<void()>> callbacks;
    int next_callback = 1;
    // Set while callbacks run, so that removing one waits until it can no longer run.
    bool firing = false;
    std::thread::id firing_thread;
    // The deadline timer's entry for this context (0: none) and the shard that holds it;
    // changed under that shard's lock, and read without it only to see that there is none.
    std::atomic<uint64_t> timer_id{0};
    unsigned timer_shard = 0;
    Clock::time_point timer_at{};

    ~State();
};

namespace {

using StatePtr = std::shared_ptr<Ctx::State>;

void unschedule(Ctx::State& s);

void cancel_state(const StatePtr& s, const std::string& reason) {
    std::vector<std::weak_ptr<Ctx::State>> children;
    std::map<int, std::function<void()>> callbacks;
    {
        std::lock_guard lock(s->mu);
        if (s->done) return;
        s->done = true;
        s->reason = reason;
        children.swap(s->children);
        callbacks.swap(s->callbacks);
        s->firing = !callbacks.empty();
        s->firing_thread = std::this_thread::get_id();
    }
    s->cv.notify_all();
    unschedule(*s);
    if (!callbacks.empty()) {
        for (auto& [id, fn] : callbacks) fn();
        {
            std::lock_guard lock(s->mu);
            s->firing = false;
        }
        s->cv.notify_all();
    }
    for (auto& w : children)
        if (auto c = w.lock()) cancel_state(c, reason);
}

// One thread fires every deadline, so that waiters and callbacks wake on time even when
// nobody polls the context. A context that ends or goes away takes its entry out, so the
// queues hold only deadlines still pending (requests set long ones and end early).
//
// Every request sets a few deadlines and ends them again, on many threads at once, so the
// entries are kept in shards with a lock each, a thread using the shard it was given; the
// firing thread is told only about a deadline earlier than the one it sleeps towards
// (most are seconds or minutes away, and a wake-up costs a system call on each side).
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
        return *t;
    }

    void schedule(Clock::time_point at, const StatePtr& s) {
        static std::atomic<unsigned> next_shard{0};
        thread_local const unsigned mine = next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
        Shard& shard = shards_[mine];
        unschedule(*s);  // a context holds one entry at most
        {
            std::lock_guard lock(shard.mu);
            const uint64_t id = ++shard.next_id;
            s->timer_shard = mine;
            s->timer_at = at;
            shard.queue.emplace(Key{at, id}, s);
            s->timer_id.store(id, std::memory_order_relaxed);
        }
        start_once();
        // Ordered after the insertion: either the thread is told, or its next look at the
        // shards (which it begins by raising sleeping_until_) finds the entry.
        if (at.time_since_epoch().count() < sleeping_until_.load()) {
            std::lock_guard lock(mu_);
            told_ = true;
            cv_.notify_one();
        }
    }

    void unschedule(Ctx::State& s) {
        // Most contexts never had a deadline: they pass without taking a lock.
        if (s.timer_id.load(std::memory_order_relaxed) == 0) return;
        Shard& shard = shards_[s.timer_shard];
        std::lock_guard lock(shard.mu);
        erase_locked(shard, s);
    }

private:
    using Key = std::pair<Clock::time_point, uint64_t>;
    static constexpr unsigned kShards = 16;
    struct alignas(64) Shard {
        std::mutex mu;
        std::map<Key, std::weak_ptr<Ctx::State>> queue;
        uint64_t next_id = 0;
    };

    // A context is only ever in the shard it names, and moves only under that shard's lock.
    static void erase_locked(Shard& shard, Ctx::State& s) {
        const uint64_t id = s.timer_id.load(std::memory_order_relaxed);
        if (id == 0) return;
        shard.queue.erase({s.timer_at, id});
        s.timer_id.store(0, std::memory_order_relaxed);
    }

    void start_once() {
        std::call_once(started_, [this] { std::thread([this] { loop(); }).detach(); });
    }

    void loop() {
        std::vector<std::weak_ptr<Ctx::State>> due;
        for (;;) {
            // Awake: every new deadline tells the thread until it has decided how long to sleep.
            sleeping_until_.store(std::numeric_limits<int64_t>::max());
            const auto now = Clock::now();
            auto next = now + kMaxSleep;
            for (Shard& shard : shards_) {
                std::lock_guard lock(shard.mu);
                while (!shard.queue.empty() && shard.queue.begin()->first.first <= now) {
                    auto w = std::move(shard.queue.begin()->second);
                    shard.queue.erase(shard.queue.begin());
                    if (auto st = w.lock()) st->timer_id.store(0, std::memory_order_relaxed);
                    due.push_back(std::move(w));
                }
                if (!shard.queue.empty()) next = std::min(next, shard.queue.begin()->first.first);
            }
            for (auto& w : due)
                if (auto st = w.lock()) cancel_state(st, Ctx::kDeadlineExceeded);
            due.clear();
            std::unique_lock lock(mu_);
            if (std::exchange(told_, false)) continue;
            sleeping_until_.store(next.time_since_epoch().count());
            cv_.wait_until(lock, next, [&] { return told_; });
            told_ = false;
        }
    }

    Shard shards_[kShards];
    std::once_flag started_;
    std::mutex mu_;  // guards told_; the thread sleeps on cv_ under it
    std::condition_variable cv_;
    bool told_ = false;
    // The deadline the thread sleeps towards (in Clock ticks), or the largest value while
    // it looks at the shards. The thread never sleeps longer than kMaxSleep.
    std::atomic<int64_t> sleeping_until_{std::numeric_limits<int64_t>::max()};
    static constexpr auto kMaxSleep = std::chrono::seconds(1);
};

void unschedule(Ctx::State& s) { DeadlineTimer::instance().unschedule(s); }

}  // namespace

Ctx::State::~State() {
    if (timer_id.load(std::memory_order_relaxed) != 0) unschedule(*this);
}

Ctx Ctx::background() { return Ctx(std::make_shared<State>()); }

Ctx Ctx::with_cancel() const {
    auto child = std::make_shared<State>();
    std::string parent_reason;
    {
        std::lock_guard lock(s_->mu);
        child->has_deadline = s_->has_deadline;
        child->deadline = s_->deadline;
        if (s_->done) {
            parent_reason = s_->reason;
        } else {
            if (s_->children.size() >= s_->children_sweep_at) {
                std::erase_if(s_->children, [](const auto& w) { return w.expired(); });
                s_->children_sweep_at = std::max<size_t>(16, s_->children.size() * 2);
            }
            s_->children.push_back(child);
        }
    }
    if (!parent_reason.empty()) cancel_state(child, parent_reason);
    return Ctx(child);
}

Ctx Ctx::with_deadline(Clock::time_point t) const {
    Ctx child = with_cancel();
    {
        std::lock_guard lock(child.s_->mu);
        if (child.s_->has_deadline && child.s_->deadline <= t) return child;
        child.s_->has_deadline = true;
        child.s_->deadline = t;
    }
    if (Clock::now() >= t)
        cancel_state(child.s_, kDeadlineExceeded);
    else
        DeadlineTimer::instance().schedule(t, child.s_);
    return child;
}

Ctx Ctx::with_timeout(Clock::duration d) const { return with_deadline(Clock::now() + d); }

void Ctx::cancel(const std::string& reason) const { cancel_state(s_, reason); }

bool Ctx::done() const {
    std::lock_guard lock(s_->mu);
    return s_->done;
}

std::string Ctx::err() const {
    std::lock_guard lock(s_->mu);
    return s_->reason;
}

bool Ctx::deadline(Clock::time_point* out) const {
    std::lock_guard lock(s_->mu);
    if (s_->has_deadline && out) *out = s_->deadline;
    return s_->has_deadline;
}

bool Ctx::wait_for(Clock::duration d) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, d, [&] { return s_->done; });
}

void Ctx::wait() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->done; });
}

bool Ctx::wait_until_pred(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          const std::function<bool()>& pred) const {
    if (pred()) return true;
    // Wake the caller's condition variable when the context ends. The callback takes the
    // caller's mutex (closing the gap between the predicate check and the wait), so it is
    // registered and removed with that mutex released: it may run at once, and removal waits
    // for a callback that is running. While the mutex is released for that removal another
    // waiter may take what the predicate saw, so the predicate is judged again afterwards.
    std::mutex* m = lock.mutex();
    for (;;) {
        lock.unlock();
        {
            CtxCallback wake(*this, [&cv, m] {
                std::lock_guard g(*m);
                cv.notify_all();
            });
            lock.lock();
            cv.wait(lock, [&] { return pred() || done(); });
            lock.unlock();
        }
        lock.lock();
        if (pred()) return true;
        if (done()) return false;
    }
}

int Ctx::on_done(std::function<void()> fn) const {
    {
        std::lock_guard lock(s_->mu);
        if (!s_->done) {
            int id = s_->next_callback++;
            s_->callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Ctx::remove_callback(int id) const {
    if (id == 0) return;
    std::unique_lock lock(s_->mu);
    s_->callbacks.erase(id);
    s_->cv.wait(lock, [&] { return !s_->firing || s_->firing_thread == std::this_thread::get_id(); });
}

}  // namespace kw
