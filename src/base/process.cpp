// Child processes; see process.h.

#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/fsutil.h"

extern char** environ;

namespace kw::process {

namespace {

// Closes on scope exit; -1 means nothing to close.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

bool is_executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Go's exec.LookPath: a name with a slash is used as it is, anything else is searched on PATH.
Result<std::string> look_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = ::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return Error("exec: \"" + program + "\": executable file not found in $PATH");
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
        env.push_back(std::move(kv));
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

// Writes to a pipe whose reader may have gone without raising SIGPIPE in this process:
// the signal is blocked for this thread, and a pending one is taken back before unblocking.
ssize_t write_quietly(int fd, const char* data, size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t wrote = ::write(fd, data, n);
    int saved = errno;
    if (wrote < 0 && saved == EPIPE) {
        struct timespec zero{};
        ::sigtimedwait(&pipe_set, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return wrote;
}

// Go's names for the signals a child is commonly ended by.
std::string signal_name(int sig) {
    switch (sig) {
        case SIGKILL: return "killed";
        case SIGTERM: return "terminated";
        case SIGINT: return "interrupt";
        case SIGHUP: return "hangup";
        case SIGQUIT: return "quit";
        case SIGABRT: return "aborted";
        case SIGSEGV: return "segmentation fault";
        case SIGBUS: return "bus error";
        case SIGPIPE: return "broken pipe";
        case SIGALRM: return "alarm clock";
        default: return "signal " + std::to_string(sig);
    }
}

}  // namespace

std::string Outcome::failure() const {
    if (signal != 0) return "signal: " + signal_name(signal);
    if (exit_code != 0) return "exit status " + std::to_string(exit_code);
    return "";
}

Result<Outcome> run(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args,
                    const Options& opts) {
    if (ctx.done()) return Error(ctx.err());
    auto path = look_path(program);
    if (!path) return path.error();
    if (!opts.dir.empty()) {
        struct stat st{};
        if (::stat(opts.dir.c_str(), &st) != 0) return Error("chdir " + opts.dir + ": " + errno_text(errno));
        if (!S_ISDIR(st.st_mode)) return Error("chdir " + opts.dir + ": " + errno_text(ENOTDIR));
    }

    Fd out_r, out_w, err_r, err_w, in_r, in_w, wake_r, wake_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(wake_r, wake_w))
        return Error("pipe: " + errno_text(errno));
    if (opts.stdin_text) {
        if (!make_pipe(in_r, in_w)) return Error("pipe: " + errno_text(errno));
        // The child's end must block like an ordinary standard input.
        ::fcntl(in_r.fd, F_SETFL, ::fcntl(in_r.fd, F_GETFL) & ~O_NONBLOCK);
    }
    // The child's output ends block too; only our reading ends poll.
    ::fcntl(out_w.fd, F_SETFL, ::fcntl(out_w.fd, F_GETFL) & ~O_NONBLOCK);
    ::fcntl(err_w.fd, F_SETFL, ::fcntl(err_w.fd, F_GETFL) & ~O_NONBLOCK);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.stdin_text)
        posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    // Descriptors other threads opened without close-on-exec must not leak into the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto argv = c_strings(argv_s);
    auto env_s = child_environment(opts.env);
    auto envp = c_strings(env_s);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error("fork/exec " + *path + ": " + errno_text(rc));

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

    Fd pidfd(open_pidfd(pid));
    Outcome o;
    bool exited = false, killed = false;
    const std::string& input = opts.stdin_text ? *opts.stdin_text : std::string();
    size_t input_off = 0;
    if (in_w.fd >= 0 && input.empty()) in_w.reset();

    const size_t cap = opts.max_output;
    auto drain = [&o, cap](Fd& fd, std::string& into) {
        char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd.fd, buf, sizeof buf);
            if (n > 0) {
                size_t keep = static_cast<size_t>(n);
                if (cap > 0 && into.size() + keep > cap) {
                    keep = cap - into.size();
                    o.truncated = true;
                }
                into.append(buf, keep);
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
        if (i_out >= 0 && fds[i_out].revents) drain(out_r, o.out);
        if (i_err >= 0 && fds[i_err].revents) drain(err_r, o.err);
        if (i_in >= 0 && fds[i_in].revents) {
            if (fds[i_in].revents & POLLOUT) {
                ssize_t wrote = write_quietly(in_w.fd, input.data() + input_off, input.size() - input_off);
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
