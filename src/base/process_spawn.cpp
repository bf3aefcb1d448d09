// Starting a child process; see process_spawn.h.

#include "base/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/fsutil.h"

extern char** environ;

namespace kw::process {

namespace {

bool is_executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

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

}  // namespace kw::process

namespace kw::process::detail {

namespace {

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

}  // namespace

void Fd::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

void set_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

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

// The signal is blocked for this thread, and a pending one is taken back before unblocking.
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

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, const Options& opts, int in_fd,
                    int out_fd, int err_fd) {
    auto path = look_path(program);
    if (!path) return path.error();
    if (!opts.dir.empty()) {
        struct stat st{};
        if (::stat(opts.dir.c_str(), &st) != 0) return Error("chdir " + opts.dir + ": " + errno_text(errno));
        if (!S_ISDIR(st.st_mode)) return Error("chdir " + opts.dir + ": " + errno_text(ENOTDIR));
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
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
    return pid;
}

}  // namespace kw::process::detail
