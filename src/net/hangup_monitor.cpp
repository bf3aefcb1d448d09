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
    uint64_t token;
    {
        std::lock_guard lock(mu_);
        token = next_token_++;
        conns_.emplace(token, Conn{});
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
        std::lock_guard lock(mu_);
        auto it = conns_.find(token);
        if (it == conns_.end()) return;
        if (it->second.hung_up) cancel_now = std::move(ctx);
        else it->second.request = std::move(ctx);
    }
    if (cancel_now) cancel_now->cancel();
}

void HangupMonitor::remove(int fd, uint64_t token, bool fd_open) {
    if (fd_open) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mu_);
    conns_.erase(token);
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
                std::lock_guard lock(mu_);
                auto it = conns_.find(token);
                if (it == conns_.end()) continue;
                it->second.hung_up = true;
                ctx = std::move(it->second.request);
                it->second.request.reset();
            }
            if (ctx) ctx->cancel();
        }
    }
}

}  // namespace kw::net
