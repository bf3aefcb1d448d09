/*
 * Queues hook events and runs them on a few background tasks. Submit adds a job under mu_ and
 * starts a worker while slots are free; work takes jobs from the front until none wait or its
 * context ends. A worker checks the queue and gives up its slot under one lock hold, so Submit
 * cannot count on a worker that has already decided to leave.
 */
#include "hooks/runner.h"

#include "base/log.h"

namespace kw::hooks {

Runner::Runner(BackgroundTasks& tasks, std::function<void(const std::vector<HookResult>&)> on_results)
    : tasks_(tasks), on_results_(std::move(on_results)) {}

bool Runner::Submit(Job job) {
    {
        std::lock_guard lock(mu_);
        for (const auto& waiting : pending_)
            if (waiting.event == job.event && waiting.env == job.env && waiting.dir == job.dir) return true;
        if (pending_.size() >= kMaxPending) {
            log::printf("hooks: {} pending runs, skipped {}", pending_.size(), job.event);
            return false;
        }
        pending_.push_back(std::move(job));
        // A running worker takes the job when it is done; another starts only while fewer
        // than kWorkers run.
        if (workers_ >= kWorkers) return true;
        // Counted before the task starts, so concurrent Submits cannot overshoot kWorkers; a
        // failed start gives the slot back below.
        ++workers_;
    }
    if (tasks_.Start("hooks", [this](const Ctx& ctx) { work(ctx); })) return true;
    std::lock_guard lock(mu_);
    --workers_;
    pending_.clear();  // stopped: nothing will run them
    idle_.notify_all();
    return false;
}

void Runner::work(const Ctx& ctx) {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mu_);
            if (pending_.empty() || ctx.done()) {
                if (ctx.done()) pending_.clear();
                --workers_;
                idle_.notify_all();
                return;
            }
            job = std::move(pending_.front());
            pending_.pop_front();
        }
        run_logged("hooks", [&] {
            auto results = Fire(ctx, &job.registry, job.event, job.env, job.dir, job.allowed);
            if (on_results_ && !ctx.done()) on_results_(results);
        });
    }
}

void Runner::WaitIdle() {
    std::unique_lock lock(mu_);
    // The queue is already empty while the last job still runs, so workers_ must reach 0 too.
    idle_.wait(lock, [&] { return pending_.empty() && workers_ == 0; });
}

}  // namespace kw::hooks
