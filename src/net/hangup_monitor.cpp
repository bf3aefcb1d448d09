#include "net/hangup_monitor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kw::net {

namespace {
constexpr uint64_t kWakeToken = 0;
}

HangupMonitor::HangupMonitor() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    thread_ = std::thread([this] { loop(); });
}

HangupMonitor::~HangupMonitor() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(epoll_fd_);
    ::close(wake_fd_);
}

uint64_t HangupMonitor::add(int fd) {
    const uint64_t token = next_token_.fetch_add(1, std::memory_order_relaxed);
    {
        Shard& shard = shard_of(token);
        std::lock_guard lock(shard.mu);
        shard.conns.emplace(token, Conn{});
    }
    // Only a hang-up is of interest, and only once: data from a pipelining client must not
    // wake us, and edge triggering reports the hang-up a single time.
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = token;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    return token;
}

void HangupMonitor::set_request(uint64_t token, std::optional<Ctx> ctx) {
    std::optional<Ctx> cancel_now;
    {
        Shard& shard = shard_of(token);
        std::lock_guard lock(shard.mu);
        auto it = shard.conns.find(token);
        if (it == shard.conns.end()) return;
        if (it->second.hung_up) cancel_now = std::move(ctx);
        else it->second.request = std::move(ctx);
    }
    if (cancel_now) cancel_now->cancel();
}

void HangupMonitor::remove(int fd, uint64_t token, bool fd_open) {
    if (fd_open) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    Shard& shard = shard_of(token);
    std::lock_guard lock(shard.mu);
    shard.conns.erase(token);
}

void HangupMonitor::loop() {
    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(epoll_fd_, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            uint64_t token = events[i].data.u64;
            if (token == kWakeToken) return;
            std::optional<Ctx> ctx;
            {
                Shard& shard = shard_of(token);
                std::lock_guard lock(shard.mu);
                auto it = shard.conns.find(token);
                if (it == shard.conns.end()) continue;
                it->second.hung_up = true;
                ctx = std::move(it->second.request);
                it->second.request.reset();
            }
            if (ctx) ctx->cancel();
        }
    }
}

}  // namespace kw::net
