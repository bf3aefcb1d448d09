// A child process that runs alongside us; see process.h.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"
#include "base/process.h"
#include "base/process_spawn.h"

namespace kw::process {

namespace {

constexpr int kWritePollMs = 100;  // how often a blocked write looks at its context

int release(detail::Fd& fd) {
    int f = fd.fd;
    fd.fd = -1;
    return f;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Result<std::unique_ptr<Child>> Child::start(const std::string& program, const std::vector<std::string>& args,
                                            const Options& opts) {
    detail::Fd in_r, in_w, out_r, out_w, err_r, err_w, wake_r, wake_w;
    if (!detail::make_pipe(in_r, in_w) || !detail::make_pipe(out_r, out_w) || !detail::make_pipe(err_r, err_w) ||
        !detail::make_pipe(wake_r, wake_w))
        return Error("pipe: " + errno_text(errno));
    // The child's ends behave like ordinary blocking streams; only ours poll.
    detail::set_blocking(in_r.fd);
    detail::set_blocking(out_w.fd);
    detail::set_blocking(err_w.fd);

    auto pid = detail::spawn(program, args, opts, in_r.fd, out_w.fd, err_w.fd);
    if (!pid) return pid.error();

    std::unique_ptr<Child> c(new Child());
    c->pid_ = *pid;
    c->in_ = release(in_w);
    c->out_ = release(out_r);
    c->err_ = release(err_r);
    c->wake_r_ = release(wake_r);
    c->wake_w_ = release(wake_w);
    c->pidfd_ = detail::open_pidfd(*pid);
    return c;
}

Child::~Child() {
    kill();
    (void)wait();
    for (int* fd : {&in_, &out_, &err_, &wake_r_, &wake_w_, &pidfd_}) close_fd(*fd);
}

Status Child::write_all(const Ctx& ctx, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        if (ctx.done()) return Error(ctx.err());
        if (woken_.load()) return Error("write |1: file already closed");
        ssize_t n = detail::write_quietly(in_, data.data() + off, data.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The child is not reading yet: wait for room, for a kill, or for the context.
            pollfd fds[2] = {{in_, POLLOUT, 0}, {wake_r_, POLLIN, 0}};
            (void)::poll(fds, 2, kWritePollMs);
            continue;
        }
        return Error("write |1: " + errno_text(n < 0 ? errno : EPIPE));
    }
    return {};
}

Result<size_t> Child::read_out(char* buf, size_t n) { return read_from(out_, buf, n); }
Result<size_t> Child::read_err(char* buf, size_t n) { return read_from(err_, buf, n); }

Result<size_t> Child::read_out_interruptible(char* buf, size_t n, int interrupt_fd) {
    return read_from(out_, buf, n, interrupt_fd);
}

Result<size_t> Child::read_from(int fd, char* buf, size_t n, int interrupt_fd) {
    for (;;) {
        pollfd fds[3] = {{fd, POLLIN, 0}, {wake_r_, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
        int ready = ::poll(fds, interrupt_fd >= 0 ? 3 : 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Error("poll: " + errno_text(errno));
        }
        if (interrupt_fd >= 0 && fds[2].revents) return Error(kInterrupted);
        // Bytes already written are handed out before a kill or the reaping ends the stream.
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error("read |0: " + errno_text(errno));
        if (fds[1].revents) return size_t{0};
    }
}

void Child::kill() {
    std::lock_guard lock(mu_);
    if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    wake_locked();
}

void Child::wake_locked() {
    if (woken_.exchange(true)) return;
    char b = 1;
    (void)!::write(wake_w_, &b, 1);
}

Outcome Child::wait() {
    {
        std::lock_guard lock(mu_);
        if (reaped_) return outcome_;
    }
    // Seen without reaping, so the id stays ours while the rest of the group is killed.
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    while (rc < 0 && errno == EINTR);

    std::lock_guard lock(mu_);
    if (reaped_) return outcome_;
    ::kill(-pid_, SIGKILL);  // whatever the child left running in its group
    int status = 0;
    pid_t got;
    do got = ::waitpid(pid_, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got == pid_) {
        if (WIFEXITED(status)) outcome_.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
    }
    reaped_ = true;
    wake_locked();
    return outcome_;
}

bool Child::ended_within(Clock::duration d) {
    {
        std::lock_guard lock(mu_);
        if (reaped_) return true;
    }
    auto until = Clock::now() + d;
    for (;;) {
        siginfo_t info{};
        int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || info.si_pid != 0) return true;  // ended (or already reaped by wait)
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(left));
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left, 20) * 1000));
        }
    }
}

}  // namespace kw::process
