#pragma once
// Work that requests start and that outlives them (indexing, hooks). Each task runs on a
// thread of its own under a context that Stop cancels; Stop then waits for all of them,
// so the components the tasks use can be destroyed safely afterwards.
//
// Thread safety: every operation may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/ctx.h"

namespace kw {

// Runs fn; an exception from it is logged under `what` instead of ending the process.
// For the body of a background loop, so one bad round does not end the loop either.
void run_logged(std::string_view what, const std::function<void()>& fn);

class BackgroundTasks {
public:
    BackgroundTasks();
    ~BackgroundTasks();  // stops and waits
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Runs fn on its own thread; false, without running it, after Stop or when no thread
    // can be started. An exception from fn is logged under `name`.
    bool Start(std::string name, std::function<void(const Ctx&)> fn);
    // Cancels every task and waits until all have returned. Later Starts are refused.
    void Stop();
    size_t Running() const;

private:
    Ctx ctx_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;  // guarded by mu_
    size_t running_ = 0;    // guarded by mu_
};

}  // namespace kw
