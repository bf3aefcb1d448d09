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
    : client_(client), probe_url_(std::move(probe_url)), stall_after_(stall_after), call_(caller), stop_(caller) {
    if (stall_after_ <= Clock::duration::zero() || probe_url_.empty()) return;
    call_ = caller.with_cancel();
    stop_ = caller.with_cancel();
    try {
        prober_ = std::thread([this] { run_logged("stall watch", [this] { watch(); }); });
    } catch (const std::system_error&) {
        // No thread to be had: the call goes on unwatched, bounded by its own time limit.
    }
}

StallWatch::~StallWatch() {
    stop_.cancel();
    if (prober_.joinable()) prober_.join();
}

void StallWatch::watch() {
    const auto every = std::max(stall_after_ / 4, kMinProbeEvery);
    auto last_answer = Clock::now();
    net::ClientRequest probe;
    probe.url = probe_url_;
    while (!stop_.wait_for(every)) {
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
    }
}

}  // namespace kw::dispatch
