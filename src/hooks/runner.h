#pragma once
// Runs hook events in the background for the file endpoints, which never wait for them.
//
// Bounded: at most kWorkers events run at once and at most kMaxPending wait; an event equal
// to one already waiting (same event, same variables, same folder) is folded into it, since
// the waiting run will see the newest file anyway; anything beyond the queue is dropped
// with a log line. So a burst of saves starts at most kWorkers hook processes at a time.
//
// The workers are tasks of the owner's BackgroundTasks: stopping those ends the running
// hooks (their process groups are killed and reaped) and waits for the workers, which
// leave the waiting events behind. The runner must outlive that stop.
//
// Thread-safe: every operation may be called from any thread; mu_ guards what follows it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/background.h"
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

    // `on_results` receives each event's results on a worker.
    Runner(BackgroundTasks& tasks, std::function<void(const std::vector<HookResult>&)> on_results);
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // False when the job was dropped (the queue is full, or no worker can start); true
    // when queued or folded into an equal waiting job.
    bool Submit(Job job);
    // Blocks until nothing waits or runs, or the workers were stopped (tests, benchmarks).
    void WaitIdle();

private:
    void work(const Ctx& ctx);

    BackgroundTasks& tasks_;
    std::function<void(const std::vector<HookResult>&)> on_results_;
    std::mutex mu_;
    std::condition_variable idle_;
    std::deque<Job> pending_;
    size_t workers_ = 0;  // started and not yet returned
};

}  // namespace kw::hooks
