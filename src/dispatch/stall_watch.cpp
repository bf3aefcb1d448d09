#include "dispatch/stall_watch.h"

#include <algorithm>

#include "base/background.h"

namespace kw::dispatch {

namespace {
// Asks about four times per stall period, so a lost packet or a slow answer is retried
// before the period is up; never more often than this.
constexpr Clock::duration kMinProbeEvery = std::chrono::milliseconds(50);
}  // namespace

StallWatch::StallWatch(const Ctx& caller, const net::HttpClient& client, std::string probe_url,
                       Clock::duration stall_after)
    : client_(client),
      probe_url_(std::move(probe_url)),
      stall_after_(stall_after),
      call_(caller),
      stop_(caller),
      first_probe_(caller) {
    if (stall_after_ <= Clock::duration::zero() || probe_url_.empty()) return;
    call_ = caller.with_cancel();
    stop_ = caller.with_cancel();
    first_probe_ = stop_.with_timeout(probe_every());
    on_first_probe_ = std::make_unique<CtxCallback>(first_probe_, [this] { start_prober(); });
}

StallWatch::~StallWatch() {
    {
        std::lock_guard lock(mu_);
        ending_ = true;
    }
    stop_.cancel();
    on_first_probe_.reset();  // waits for a start_prober that is running
    if (prober_.joinable()) prober_.join();
}

Clock::duration StallWatch::probe_every() const { return std::max(stall_after_ / 4, kMinProbeEvery); }

void StallWatch::start_prober() {
    std::lock_guard lock(mu_);
    if (ending_ || stop_.done()) return;
    try {
        prober_ = std::thread([this] { run_logged("stall watch", [this] { watch(); }); });
    } catch (const std::system_error&) {
        // No thread to be had: the call goes on unwatched, bounded by its own time limit.
    }
}

void StallWatch::watch() {
    auto last_answer = started_;
    net::ClientRequest probe;
    probe.url = probe_url_;
    do {
        auto deadline = last_answer + stall_after_;
        bool answered = client_.send(stop_.with_deadline(deadline), probe).ok();  // any status is an answer
        if (stop_.done()) return;
        if (answered) {
            last_answer = Clock::now();
        } else if (Clock::now() >= deadline) {
            stalled_ = true;
            call_.cancel("node stopped answering");
            return;
        }
    } while (!stop_.wait_for(probe_every()));
}

}  // namespace kw::dispatch
