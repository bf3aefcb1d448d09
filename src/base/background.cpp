#include "base/background.h"

#include <exception>
#include <thread>

#include "base/log.h"

namespace kw {

void run_logged(std::string_view what, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log::printf("{}: {}", what, e.what());
    } catch (...) {
        log::printf("{}: unknown exception", what);
    }
}

BackgroundTasks::BackgroundTasks() : ctx_(Ctx::background().with_cancel()) {}

BackgroundTasks::~BackgroundTasks() { Stop(); }

bool BackgroundTasks::Start(std::string name, std::function<void(const Ctx&)> fn) {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return false;
        ++running_;
    }
    auto finished = [this] {
        std::lock_guard lock(mu_);
        --running_;
        cv_.notify_all();
    };
    try {
        std::thread([this, name, fn = std::move(fn), finished]() mutable {
            {
                // Whatever the task holds is released before Stop can return.
                auto task = std::move(fn);
                run_logged(name, [&] { task(ctx_); });
            }
            finished();
        }).detach();
    } catch (const std::exception& e) {
        log::printf("cannot start {}: {}", name, e.what());
        finished();
        return false;
    }
    return true;
}

void BackgroundTasks::Stop() {
    ctx_.cancel();
    std::unique_lock lock(mu_);
    stopped_ = true;
    cv_.wait(lock, [&] { return running_ == 0; });
}

size_t BackgroundTasks::Running() const {
    std::lock_guard lock(mu_);
    return running_;
}

}  // namespace kw
