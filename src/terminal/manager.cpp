// Terminal sessions_; see manager.h.
//
// The terminal is opened close-on-exec and the child is forked by hand (rather than with
// forkpty) so that a shell started on one thread never inherits the controlling side of
// another session's terminal; between fork and exec the child only makes system calls.
#include "terminal/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "base/ids.h"
#include "base/json_out.h"
#include "net/websocket.h"

extern char** environ;

namespace kw::terminal {

namespace {

constexpr size_t kChunk = 4096;

// Go's wording of a system error: the C text with a lower-case first letter.
std::string errno_text(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Later entries win; each name keeps the place of its last entry.
std::vector<std::string> dedup_env(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        std::string key = it->substr(0, it->find('='));
        if (seen.insert(key).second) out.push_back(*it);
    }
    return {out.rbegin(), out.rend()};
}

bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Length of an incomplete UTF-8 sequence at the end of `s` (0 when it ends on a boundary),
// held back so a character is not split across two text messages.
size_t incomplete_tail(std::string_view s) {
    size_t n = s.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
        size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

void signal_fd(int fd) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

bool set_window_size(int fd, WindowSize size) {
    if (size.cols <= 0 || size.rows <= 0) return true;
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(std::min(size.cols, kMaxCols));
    ws.ws_row = static_cast<unsigned short>(std::min(size.rows, kMaxRows));
    return ::ioctl(fd, TIOCSWINSZ, &ws) == 0;
}

}  // namespace

struct Session {
    std::string id;
    // Guarded by the manager's lock: browsers attached now, and since when none has been.
    int attached = 0;
    Clock::time_point unattached_since = Clock::now();
    pid_t pid = -1;
    int pty = -1;     // controlling side, non-blocking
    int closed = -1;  // eventfd, readable once the session was killed
    std::mutex mu;    // guards `exited`, so a kill never hits a reaped (and reused) pid
    bool exited = false;

    ~Session() {
        if (pty >= 0) ::close(pty);
        if (closed >= 0) ::close(closed);
    }

    void kill_and_close() {
        {
            std::lock_guard lock(mu);
            if (!exited && pid > 0) ::kill(pid, SIGKILL);
        }
        // Bridges stop using the terminal at once; the descriptor itself goes with the
        // last of them, so nobody polls a number that may already be reused.
        signal_fd(closed);
    }
};

std::vector<std::string> ParseWorkspaceEnv(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string line = trim(std::string(text.substr(start, nl - start)));
        start = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line.find('=') != std::string::npos) out.push_back(std::move(line));
    }
    return out;
}

bool ParseResizeMessage(std::string_view data, WindowSize* out) {
    // A resize is a few dozen bytes; anything longer is input, whatever it holds.
    if (data.size() > 256 || data.empty() || data.front() != '{') return false;
    json::Value v = json::Value::parse(data, nullptr, false);
    if (!v.is_object() || v.value("type", json::Value()) != "resize") return false;
    auto figure = [&](const char* key, int* dst) {
        auto it = v.find(key);
        if (it == v.end() || !it->is_number_integer()) return false;
        int64_t n = it->get<int64_t>();
        if (n < 1) return false;
        *dst = static_cast<int>(std::min<int64_t>(n, 100000));
        return true;
    };
    WindowSize size;
    if (!figure("cols", &size.cols) || !figure("rows", &size.rows)) return false;
    *out = size;
    return true;
}

Result<std::string> ChooseShell(const std::string& shell) {
    std::string prog = shell;
    if (prog.empty()) {
        const char* env = std::getenv("SHELL");
        prog = env && *env ? env : "/bin/zsh";
    }
    if (prog.find('/') != std::string::npos) return prog;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t i = 0;
    while (i <= dirs.size()) {
        size_t colon = dirs.find(':', i);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(i, colon - i);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + prog;
        if (executable_file(cand)) return cand;
        i = colon + 1;
    }
    return Error("exec: \"" + prog + "\": executable file not found in $PATH");
}

Manager::Manager(Limits limits) : limits_(limits), reaper_([this] { reap_unattached(); }) {}

Manager::~Manager() {
    std::map<std::string, std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        all.swap(sessions_);
    }
    reap_cv_.notify_all();
    reaper_.join();
    for (auto& [id, s] : all) s->kill_and_close();
    all.clear();
    std::unique_lock lock(wait_mu_);
    wait_cv_.wait(lock, [&] { return waiting_ == 0; });
}

void Manager::reap_unattached() {
    const auto check_every = std::min<Clock::duration>(std::chrono::seconds(1), limits_.unattached_timeout);
    std::unique_lock lock(mu_);
    while (!stopping_) {
        reap_cv_.wait_for(lock, check_every);
        if (stopping_) return;
        std::vector<std::shared_ptr<Session>> idle;
        auto now = Clock::now();
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            bool expired = it->second->attached == 0 && now - it->second->unattached_since >= limits_.unattached_timeout;
            if (!expired) {
                ++it;
                continue;
            }
            idle.push_back(it->second);
            it = sessions_.erase(it);
        }
        lock.unlock();
        for (auto& s : idle) s->kill_and_close();
        lock.lock();
    }
}

bool Manager::Has(const std::string& id) {
    std::lock_guard lock(mu_);
    return sessions_.count(id) > 0;
}

Result<std::string> Manager::Start(const std::string& dir, const std::string& shell,
                                   const std::vector<std::string>& workspace_env, WindowSize size) {
    {
        std::lock_guard lock(mu_);
        if (sessions_.size() + starting_ >= limits_.max_sessions) return Error(kTooManyTerminals);
        ++starting_;
    }
    struct EndStart {
        Manager* m;
        ~EndStart() {
            std::lock_guard lock(m->mu_);
            --m->starting_;
        }
    } end_start{this};
    auto prog = ChooseShell(shell);
    if (!prog) return prog.error();
    std::string argv0 = shell.empty() ? *prog : shell;

    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    env.emplace_back("TERM=xterm-256color");
    env.insert(env.end(), workspace_env.begin(), workspace_env.end());
    env = dedup_env(env);
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    char* argv[] = {argv0.data(), nullptr};

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return Error("open /dev/ptmx: " + errno_text(errno));
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        int err = errno;
        ::close(master);
        return Error("open /dev/ptmx: " + errno_text(err));
    }
    // Set before the shell starts, so it never sees a terminal of no size.
    (void)set_window_size(master, size);
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        int err = errno;
        ::close(master);
        return Error(std::string("open ") + name + ": " + errno_text(err));
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(master);
        ::close(slave);
        return Error("pipe: " + errno_text(err));
    }

    pid_t pid = ::fork();
    if (pid == 0) {
        // Child: async-signal-safe calls only. Failures go back through the report pipe
        // as {stage, errno}; a successful exec closes it.
        int msg[2] = {0, 0};
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        if (::chdir(dir.c_str()) != 0) {
            msg[0] = 1;
            msg[1] = errno;
        } else {
            ::execve(prog->c_str(), argv, envp.data());
            msg[0] = 2;
            msg[1] = errno;
        }
        (void)!::write(report[1], msg, sizeof msg);
        ::_exit(127);
    }
    int fork_err = errno;
    ::close(slave);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        ::close(master);
        return Error("fork/exec " + *prog + ": " + errno_text(fork_err));
    }
    int msg[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(report[0], msg, sizeof msg);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof msg)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        ::close(master);
        if (msg[0] == 1) return Error("chdir " + dir + ": " + errno_text(msg[1]));
        return Error("fork/exec " + *prog + ": " + errno_text(msg[1]));
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    auto s = std::make_shared<Session>();
    s->pid = pid;
    s->pty = master;
    s->closed = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::string hex = random_hex(8);
    s->id = hex.size() == 16 ? "term_" + hex : "term_default";
    {
        std::lock_guard lock(mu_);
        sessions_[s->id] = s;
    }
    {
        std::lock_guard lock(wait_mu_);
        ++waiting_;
    }
    std::thread([this, s] { wait_for_exit(s); }).detach();
    return s->id;
}

void Manager::wait_for_exit(std::shared_ptr<Session> s) {
    // Wait without reaping first, then reap under the session's lock: a kill racing with
    // the exit then either hits the live (or zombie) shell or sees `exited`.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(s->mu);
        int st;
        while (::waitpid(s->pid, &st, 0) < 0 && errno == EINTR) {
        }
        s->exited = true;
    }
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(s->id);
        if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    }
    s.reset();
    std::lock_guard lock(wait_mu_);
    --waiting_;
    wait_cv_.notify_all();
}

Status Manager::Resize(const std::string& id, WindowSize size) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return Error("EOF");
        s = it->second;
    }
    // The descriptor stays open while `s` is held; the kernel signals the foreground group.
    if (!set_window_size(s->pty, size)) return Error("resize: " + errno_text(errno));
    return {};
}

Status Manager::Kill(const std::string& id) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return Error("EOF");
        s = it->second;
        sessions_.erase(it);
    }
    s->kill_and_close();
    return {};
}

namespace {

// Input for the shell; a terminal that cannot take it is ignored, as the shell may be gone.
void write_input(const Session& s, std::string_view data, const Ctx& ctx) {
    while (!data.empty()) {
        ssize_t n = ::write(s.pty, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (ctx.done()) return;
            pollfd p[2] = {{s.pty, POLLOUT, 0}, {s.closed, POLLIN, 0}};
            ::poll(p, 2, 100);
            if (p[1].revents & POLLIN) return;
            continue;
        }
        return;
    }
}

}  // namespace

Status Manager::Attach(const Ctx& ctx, const std::string& id, net::WebSocketConn& conn) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return Error("EOF");
        s = it->second;
        ++s->attached;
    }
    struct Detach {
        Manager* m;
        Session& s;
        ~Detach() {
            std::lock_guard lock(m->mu_);
            if (--s.attached == 0) s.unattached_since = Clock::now();
        }
    } detach{this, *s};

    Ctx bridge = ctx.with_cancel();
    int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) return Error("eventfd: " + errno_text(errno));

    std::mutex out_mu;
    std::condition_variable outCv;
    bool outDone = false;
    std::optional<Error> out_err;
    auto report = [&](Error e) {
        {
            std::lock_guard lock(out_mu);
            if (!out_err) out_err = std::move(e);
        }
        bridge.cancel();
    };

    std::thread output([&] {
        std::string pending;  // an incomplete character carried to the next message
        char buf[kChunk];
        for (;;) {
            pollfd fds[3] = {{s->pty, POLLIN, 0}, {s->closed, POLLIN, 0}, {stop, POLLIN, 0}};
            int k = ::poll(fds, 3, -1);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) {
                report(Error("poll: " + errno_text(errno)));
                break;
            }
            if (fds[2].revents & POLLIN) break;
            if (fds[1].revents & POLLIN) {
                report(Error("read /dev/ptmx: file already closed"));
                break;
            }
            ssize_t n = ::read(s->pty, buf, kChunk - pending.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                int err = errno;
                if (!pending.empty()) (void)conn.write_text(pending);
                report(Error(n == 0 ? "EOF" : "read /dev/ptmx: " + errno_text(err)));
                break;
            }
            pending.append(buf, static_cast<size_t>(n));
            size_t hold = incomplete_tail(pending);
            std::string chunk = pending.substr(0, pending.size() - hold);
            pending.erase(0, pending.size() - hold);
            if (chunk.empty()) continue;
            if (auto st = conn.write_text(chunk); !st) {
                report(st.error());
                break;
            }
        }
        std::lock_guard lock(out_mu);
        outDone = true;
        outCv.notify_all();
    });

    Error readErr("EOF");
    {
        // The output task ending (or the request's own end) cancels `bridge`, which
        // wakes the read below.
        CtxCallback wake(bridge, [&conn] { conn.interrupt(); });
        for (;;) {
            auto m = conn.read_message();
            if (!m) {
                readErr = m.error();
                break;
            }
            WindowSize size;
            if (m->binary && ParseResizeMessage(m->data, &size)) {
                (void)set_window_size(s->pty, size);
                continue;
            }
            write_input(*s, m->data, bridge);
        }
    }
    bridge.cancel();
    signal_fd(stop);
    {
        // An output task stuck sending to a client that stopped reading is cut loose by
        // dropping the connection.
        std::unique_lock lock(out_mu);
        if (!outCv.wait_for(lock, std::chrono::seconds(2), [&] { return outDone; })) {
            lock.unlock();
            conn.abort();
        }
    }
    output.join();
    ::close(stop);

    Error result = readErr;
    {
        std::lock_guard lock(out_mu);
        if (out_err) result = *out_err;
    }
    (void)conn.close(1000, "done");
    return result;
}

}  // namespace kw::terminal
