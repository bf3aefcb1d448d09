#pragma once
// Cancellation context: a deadline and a cancel flag shared by a tree of operations.
// Cancelling a context cancels all of its children; waits wake as soon as that happens.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kw {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, truncated.
inline int64_t elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class Ctx {
public:
    // A context that is never cancelled and has no deadline.
    static Ctx background();

    Ctx with_cancel() const;
    Ctx with_timeout(Clock::duration d) const;
    Ctx with_deadline(Clock::time_point t) const;

    // Cancels this context and its children with the given reason ("context canceled" by default).
    void cancel(const std::string& reason = kCanceled) const;

    bool done() const;
    // Why the context ended: "context canceled", "context deadline exceeded", or a custom reason.
    // Empty while the context is live.
    std::string err() const;
    // The earliest deadline in force, if any.
    bool deadline(Clock::time_point* out) const;

    // Waits until the context ends or `d` elapses. Returns true when the context ended.
    bool wait_for(Clock::duration d) const;
    void wait() const;
    // Waits on `cv`/`lock` until `pred` holds or the context ends; returns pred().
    // The context wakes the condition variable when it ends.
    bool wait_until_pred(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         const std::function<bool()>& pred) const;

    // Registers a callback run once when the context ends (at once if it already has).
    // Returns an id for `remove_callback`. Callbacks run on the cancelling thread.
    int on_done(std::function<void()> fn) const;
    void remove_callback(int id) const;

    static const std::string kCanceled;
    static const std::string kDeadlineExceeded;

    struct State;

private:
    explicit Ctx(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

// Runs a callback on context end for as long as this object lives.
class CtxCallback {
public:
    CtxCallback(const Ctx& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.on_done(std::move(fn))) {}
    ~CtxCallback() { ctx_.remove_callback(id_); }
    CtxCallback(const CtxCallback&) = delete;
    CtxCallback& operator=(const CtxCallback&) = delete;

private:
    Ctx ctx_;
    int id_;
};

// Cancels a context when it goes out of scope (a request's work context ends with it).
class CancelOnExit {
public:
    explicit CancelOnExit(Ctx ctx) : ctx_(std::move(ctx)) {}
    ~CancelOnExit() { ctx_.cancel(); }
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;

private:
    Ctx ctx_;
};

}  // namespace kw
