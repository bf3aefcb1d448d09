#include "hooks/runner.h"

#include "base/log.h"

namespace kw::hooks {

Runner::Runner(std::function<void(const std::vector<HookResult>&)> on_results)
    : on_results_(std::move(on_results)), stop_ctx_(Ctx::background().with_cancel()) {}

Runner::~Runner() { Stop(); }

bool Runner::Submit(Job job) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    for (const auto& waiting : pending_)
        if (waiting.event == job.event && waiting.env == job.env && waiting.dir == job.dir) return true;
    if (pending_.size() >= kMaxPending) {
        log::printf("hooks: {} pending runs, skipped {}", pending_.size(), job.event);
        return false;
    }
    pending_.push_back(std::move(job));
    // Workers start on first use and stay until Stop.
    if (workers_.size() < kWorkers && workers_.size() < pending_.size() + running_)
        workers_.emplace_back([this] { work(); });
    cv_.notify_all();  // WaitIdle shares the condition
    return true;
}

void Runner::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopped_ || !pending_.empty(); });
            if (stopped_) return;
            job = std::move(pending_.front());
            pending_.pop_front();
            ++running_;
        }
        std::vector<HookResult> results;
        try {
            results = Fire(stop_ctx_, &job.registry, job.event, job.env, job.dir, job.allowed);
            if (on_results_) on_results_(results);
        } catch (const std::exception& e) {
            log::printf("hooks: {}", e.what());
        }
        {
            std::lock_guard lock(mu_);
            --running_;
        }
        cv_.notify_all();
    }
}

void Runner::Stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        pending_.clear();
        workers.swap(workers_);
    }
    stop_ctx_.cancel();
    cv_.notify_all();
    for (auto& t : workers) t.join();
}

void Runner::WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || (pending_.empty() && running_ == 0); });
}

}  // namespace kw::hooks
