// kilnworth: one program, three modes (coordinator, worker, mcp).

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/flags.h"
#include "app/mcp_server.h"
#include "app/worker.h"
#include "base/fsutil.h"
#include "base/gotext.h"
#include "base/log.h"
#include "config/config.h"
#include "coordinator/coordinator.h"

namespace {

// Cancels `ctx` on the first SIGINT or SIGTERM. The signals must be blocked in every
// thread, so this runs before any other thread starts.
class SignalWatch {
public:
    explicit SignalWatch(kw::Ctx ctx) : ctx_(std::move(ctx)) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGUSR1);  // used only to end the watch
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set_, &sig) != 0) continue;
                if (sig == SIGUSR1) return;
                ctx_.cancel();
            }
        });
    }
    void stop() {
        if (!thread_.joinable()) return;
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }
    ~SignalWatch() { stop(); }

private:
    kw::Ctx ctx_;
    sigset_t set_;
    std::thread thread_;
};

// The folder named on the command line becomes the configured root, first in the recent
// list, as if it had been opened from the page; one that is no folder stops the start.
void open_at_start(kw::config::Config& cfg, std::string folder) {
    if (folder == "~" || folder.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home && *home) folder = home + folder.substr(1);
    }
    std::string abs = kw::absolute_path(folder);
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        kw::log::fatal("workspace: {} is not a directory", kw::quote(abs));
    cfg.workspace.root = abs;
    auto& recent = cfg.workspace.recent;
    std::erase(recent, abs);
    recent.insert(recent.begin(), abs);
    if (recent.size() > 10) recent.resize(10);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    kw::app::Flags flags;
    auto parsed = kw::app::parse_flags(args, &flags);
    if (parsed.outcome != kw::app::FlagParse::kOk) {
        if (parsed.outcome == kw::app::FlagParse::kError) std::cerr << parsed.message << "\n";
        std::cerr << kw::app::usage_text(argv[0]);
        return parsed.outcome == kw::app::FlagParse::kHelp ? 0 : 2;
    }
    if (flags.version) {
        std::printf("kilnworth %s\n", kw::config::kVersion);
        return 0;
    }

    // Writes to a client that went away must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    // Every connection, terminal and child pipe is a descriptor; the usual soft limit of
    // 1024 is far below what the connection cap allows. (Not all the way to the hard limit:
    // child processes inherit it, and some close every possible descriptor at start.)
    if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
        (void)setrlimit(RLIMIT_NOFILE, &lim);
    }

    kw::log::printf("kilnworth {} starting", kw::config::kVersion);
    std::vector<std::string> unknown_keys;
    auto loaded = kw::config::Load(flags.config, &unknown_keys);
    if (!loaded) kw::log::fatal("config: {}", loaded.error().message());
    kw::config::Config cfg = std::move(*loaded);
    for (const auto& warning : kw::config::StartupWarnings(cfg, unknown_keys)) kw::log::printf("warning: {}", warning);
    if (!flags.workspace.empty()) open_at_start(cfg, flags.workspace);
    if (!flags.mode.empty()) cfg.mode = flags.mode;
    if (flags.port != 0) cfg.port = flags.port;
    if (!flags.advertise.empty()) cfg.advertise = flags.advertise;
    if (!flags.bind.empty()) cfg.bind_address = flags.bind;

    if (cfg.mode == "coordinator") {
        kw::Ctx ctx = kw::Ctx::background().with_cancel();
        SignalWatch watch(ctx);
        kw::Status st = kw::coordinator::Run(ctx, cfg);
        if (!st) kw::log::fatal("coordinator: {}", st.error().message());
        kw::log::printf("shutting down…");
        watch.stop();
        return 0;
    }
    if (cfg.mode == "worker") {
        kw::Ctx ctx = kw::Ctx::background().with_cancel();
        SignalWatch watch(ctx);
        return kw::app::runWorker(ctx, cfg);
    }
    // No signal watch: the client that started this process ends it, and nothing here needs
    // tidying up.
    if (cfg.mode == "mcp") return kw::app::mcp::runMcp(cfg);
    kw::log::fatal("unknown mode {} — use coordinator, worker, or mcp", kw::quote(cfg.mode));
}
