#include "base/ctx.h"

#include <algorithm>
#include <map>
#include <thread>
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
    // The deadline timer's entry for this context (0: none); owned by the timer's lock.
    uint64_t timer_id = 0;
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
// queue holds only deadlines still pending (requests set long ones and end early).
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
        return *t;
    }

    void schedule(Clock::time_point at, const StatePtr& s) {
        bool earliest;
        {
            std::lock_guard lock(mu_);
            if (s->timer_id != 0) queue_.erase({s->timer_at, s->timer_id});
            s->timer_id = ++next_id_;
            s->timer_at = at;
            queue_.emplace(Key{at, s->timer_id}, s);
            // The thread looks at the queue again by wake_at_ anyway; only a deadline
            // before that needs it woken (most are minutes away, and a wake-up costs a
            // system call on each side).
            earliest = at < wake_at_;
            if (!started_) {
                started_ = true;
                std::thread([this] { loop(); }).detach();
            }
        }
        if (earliest) cv_.notify_one();
    }

    void unschedule(Ctx::State& s) {
        std::lock_guard lock(mu_);
        if (s.timer_id == 0) return;
        queue_.erase({s.timer_at, s.timer_id});
        s.timer_id = 0;
    }

private:
    using Key = std::pair<Clock::time_point, uint64_t>;

    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            auto now = Clock::now();
            if (queue_.empty() || now < queue_.begin()->first.first) {
                wake_at_ = now + kMaxSleep;
                if (!queue_.empty()) wake_at_ = std::min(wake_at_, queue_.begin()->first.first);
                cv_.wait_until(lock, wake_at_);
                continue;
            }
            auto w = queue_.begin()->second;
            queue_.erase(queue_.begin());
            if (auto st = w.lock()) st->timer_id = 0;
            lock.unlock();
            if (auto st = w.lock()) cancel_state(st, Ctx::kDeadlineExceeded);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<Key, std::weak_ptr<Ctx::State>> queue_;
    uint64_t next_id_ = 0;
    bool started_ = false;
    // When the thread looks at the queue next on its own; it never sleeps longer than
    // kMaxSleep.
    static constexpr auto kMaxSleep = std::chrono::seconds(1);
    Clock::time_point wake_at_ = Clock::time_point::min();
};

void unschedule(Ctx::State& s) { DeadlineTimer::instance().unschedule(s); }

}  // namespace

Ctx::State::~State() {
    if (timer_id != 0) unschedule(*this);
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
