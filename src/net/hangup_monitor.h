#pragma once
// Watches the sockets of running requests and cancels a request's context as soon as its
// client hangs up, so that model calls, git and tools stop when nobody waits for them.

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/ctx.h"

namespace kw::net {

class HangupMonitor {
public:
    HangupMonitor();
    ~HangupMonitor();

    // Starts watching `fd`; returns a token for unwatch().
    uint64_t watch(int fd, const Ctx& ctx);
    // `fd_open` false: the descriptor was already closed (a taken-over connection), which
    // removed it from the watch set; its number may belong to another connection by now.
    void unwatch(int fd, uint64_t token, bool fd_open = true);

private:
    void loop();

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::mutex mu_;
    std::map<uint64_t, Ctx> watched_;
    uint64_t next_token_ = 1;
    std::thread thread_;
};

}  // namespace kw::net
