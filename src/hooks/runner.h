#pragma once
// Runs hook events in the background for the file endpoints, which never wait for them.
//
// Bounded: at most kWorkers events run at once and at most kMaxPending wait; an event equal
// to one already waiting (same event, same variables, same folder) is folded into it, since
// the waiting run will see the newest file anyway; anything beyond the queue is dropped
// with a log line. So a burst of saves starts at most kWorkers hook processes at a time.
//
// Stop (also run by the destructor) refuses new events, drops the waiting ones, ends the
// running hooks (their process groups are killed and reaped) and joins the worker threads,
// so nothing outlives the components that own the runner.
//
// Thread-safe: Submit and Stop may be called from any thread; mu_ guards everything below it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "hooks/hooks.h"

namespace kw::hooks {

struct Job {
    Registry registry;
    std::string event;
    std::map<std::string, std::string> env;
    std::string dir;
    bool allowed = false;
};

class Runner {
public:
    static constexpr size_t kWorkers = 2;
    static constexpr size_t kMaxPending = 16;

    // `on_results` receives each event's results on a worker thread.
    explicit Runner(std::function<void(const std::vector<HookResult>&)> on_results);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // False when the job was dropped (stopped, or the queue is full); true when queued or
    // folded into an equal waiting job.
    bool Submit(Job job);
    void Stop();
    // Blocks until nothing waits or runs (tests and benchmarks).
    void WaitIdle();

private:
    void work();

    std::function<void(const std::vector<HookResult>&)> on_results_;
    Ctx stop_ctx_;  // cancelled by Stop; parent of every hook run
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> pending_;
    size_t running_ = 0;
    bool stopped_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kw::hooks
