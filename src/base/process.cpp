// Child processes; see process.h.

#include "base/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fsutil.h"
#include "base/process_spawn.h"

namespace kw::process {

using detail::Fd;

std::string Outcome::failure() const {
    if (signal != 0) return "signal: " + detail::signal_name(signal);
    if (exit_code != 0) return "exit status " + std::to_string(exit_code);
    return "";
}

Result<Outcome> run(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args,
                    const Options& opts) {
    if (ctx.done()) return Error(ctx.err());

    Fd out_r, out_w, err_r, err_w, in_r, in_w, wake_r, wake_w;
    if (!detail::make_pipe(out_r, out_w) || !detail::make_pipe(err_r, err_w) || !detail::make_pipe(wake_r, wake_w))
        return Error("pipe: " + errno_text(errno));
    if (opts.stdin_text) {
        if (!detail::make_pipe(in_r, in_w)) return Error("pipe: " + errno_text(errno));
        // The child's end must block like an ordinary standard input.
        detail::set_blocking(in_r.fd);
    }
    // The child's output ends block too; only our reading ends poll.
    detail::set_blocking(out_w.fd);
    detail::set_blocking(err_w.fd);

    auto spawned = detail::spawn(program, args, opts, opts.stdin_text ? in_r.fd : -1, out_w.fd, err_w.fd);
    if (!spawned) return spawned.error();
    pid_t pid = *spawned;

    out_w.reset();
    err_w.reset();
    in_r.reset();

    // The context only nudges this thread; the kill and the reaping both happen here, so a
    // signal can never reach a process id that was already reaped and reused.
    int wake_fd = wake_w.fd;
    CtxCallback on_end(ctx, [wake_fd] {
        char b = 1;
        (void)!::write(wake_fd, &b, 1);
    });

    Fd pidfd(detail::open_pidfd(pid));
    Outcome o;
    bool exited = false, killed = false;
    const std::string& input = opts.stdin_text ? *opts.stdin_text : std::string();
    size_t input_off = 0;
    if (in_w.fd >= 0 && input.empty()) in_w.reset();

    auto drain = [](Fd& fd, std::string& into, size_t cap, bool& truncated) {
        char buf[16384];
        // A child that writes as fast as we read would keep us here for good; after a
        // bounded amount the poll loop gets to look at the context again.
        for (int round = 0; round < 64; ++round) {
            ssize_t n = ::read(fd.fd, buf, sizeof buf);
            if (n > 0) {
                size_t got = static_cast<size_t>(n);
                size_t keep = cap == 0 ? got : std::min(got, cap - std::min(cap, into.size()));
                into.append(buf, keep);
                if (keep < got) truncated = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            fd.reset();  // end of file or a read error
            return;
        }
    };
    auto try_reap = [&](int flags) {
        int status = 0;
        pid_t got;
        do got = ::waitpid(pid, &status, flags);
        while (got < 0 && errno == EINTR);
        if (got != pid) return;
        exited = true;
        if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
    };

    for (;;) {
        if (ctx.done() && !killed) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            killed = true;
            o.killed_by_ctx = true;
            in_w.reset();
        }
        bool outputs_open = out_r.fd >= 0 || err_r.fd >= 0;
        // Once the child is gone, whatever still holds its pipes (a descendant that left the
        // group) is not waited for after the context ends.
        if (exited && (!outputs_open || killed)) break;

        pollfd fds[5];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
        if (out_r.fd >= 0) i_out = n, fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) i_err = n, fds[n++] = {err_r.fd, POLLIN, 0};
        if (in_w.fd >= 0) i_in = n, fds[n++] = {in_w.fd, POLLOUT, 0};
        if (!exited && pidfd.fd >= 0) i_pid = n, fds[n++] = {pidfd.fd, POLLIN, 0};
        if (!killed) fds[n++] = {wake_r.fd, POLLIN, 0};
        // Without a process descriptor the exit is noticed by looking now and then.
        int timeout = (!exited && pidfd.fd < 0) ? 20 : -1;
        if (n == 0) timeout = 20;
        int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
        if (ready < 0 && errno != EINTR) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            try_reap(0);
            return Error("poll: " + errno_text(errno));
        }
        if (ready <= 0) {
            if (!exited) try_reap(WNOHANG);
            continue;
        }
        if (i_out >= 0 && fds[i_out].revents) drain(out_r, o.out, opts.max_out, o.out_truncated);
        if (i_err >= 0 && fds[i_err].revents) drain(err_r, o.err, opts.max_err, o.err_truncated);
        if (i_in >= 0 && fds[i_in].revents) {
            if (fds[i_in].revents & POLLOUT) {
                ssize_t wrote = detail::write_quietly(in_w.fd, input.data() + input_off, input.size() - input_off);
                if (wrote > 0) input_off += static_cast<size_t>(wrote);
                if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || input_off >= input.size()) in_w.reset();
            } else {
                in_w.reset();  // the child closed its input
            }
        }
        if (i_pid >= 0 && fds[i_pid].revents) try_reap(WNOHANG);
        if (!exited && pidfd.fd < 0) try_reap(WNOHANG);
    }
    if (!exited) try_reap(0);
    return o;
}

}  // namespace kw::process
