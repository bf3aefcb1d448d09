#pragma once
// Watches the sockets of served connections and cancels the running request's context as
// soon as its client hangs up, so that model calls, git and tools stop when nobody waits
// for them. A connection is registered once for its whole life; starting and ending a
// request costs no system call.
//
// Thread safety: every operation may be called from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ctx.h"

namespace kw::net {

class HangupMonitor {
public:
    HangupMonitor();
    ~HangupMonitor();

    // Starts watching a connection; returns its token.
    uint64_t add(int fd);
    // The request now running on the connection (nothing: none). A connection whose client
    // already hung up cancels the request at once.
    void set_request(uint64_t token, std::optional<Ctx> ctx);
    // Stops watching. `fd_open` false: the descriptor was already closed (a taken-over
    // connection), which removed it from the watch set; its number may belong to another
    // connection by now.
    void remove(int fd, uint64_t token, bool fd_open = true);

private:
    struct Conn {
        std::optional<Ctx> request;
        bool hung_up = false;
    };
    // Every request sets and clears its context here, on many threads at once: the table
    // is split by token, each part with its own lock.
    static constexpr uint64_t kShards = 16;
    struct alignas(64) Shard {
        std::mutex mu;
        std::map<uint64_t, Conn> conns;  // guarded by mu
    };
    Shard& shard_of(uint64_t token) { return shards_[token % kShards]; }
    void loop();

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    Shard shards_[kShards];
    std::atomic<uint64_t> next_token_{1};
    std::thread thread_;
};

}  // namespace kw::net
