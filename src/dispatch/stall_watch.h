#pragma once
// Tells a stalled node from a slow model during one node call. A model may think for minutes
// before its first byte, so the call's own time limit cannot be short; but a node that
// dropped off the network or froze also stops answering anything else. While the call runs,
// the watch asks the node's liveness URL (the health probe's) again and again on a connection
// of its own; when no answer has come for `stall_after`, it cancels the call. Almost every
// call ends long before its first probe would go out, so the prober's thread is started only
// for a call still running then: the usual call costs a timer, not a thread.
//
// Thread safety: ctx() and stalled() may be read from any thread; one thread owns the watch.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/ctx.h"
#include "net/http_client.h"

namespace kw::dispatch {

class StallWatch {
public:
    // Watches nothing (ctx() is the caller's) when `stall_after` is zero or there is no URL.
    StallWatch(const Ctx& caller, const net::HttpClient& client, std::string probe_url, Clock::duration stall_after);
    ~StallWatch();  // stops watching and waits for the prober
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // The context the call runs under: the caller's, also cancelled on a stall.
    const Ctx& ctx() const { return call_; }
    bool stalled() const { return stalled_.load(); }

private:
    Clock::duration probe_every() const;
    // Starts the prober, unless the call is over.
    void start_prober();
    void watch();

    const net::HttpClient& client_;
    const std::string probe_url_;
    const Clock::duration stall_after_;
    Ctx call_;
    Ctx stop_;  // ends the prober: the call is over, or the caller went away
    Ctx first_probe_;  // ends when the first probe is due, or with stop_
    const Clock::time_point started_ = Clock::now();
    std::atomic<bool> stalled_{false};
    std::mutex mu_;  // orders starting the prober against the end of the watch
    bool ending_ = false;
    std::thread prober_;
    std::unique_ptr<CtxCallback> on_first_probe_;
};

}  // namespace kw::dispatch
