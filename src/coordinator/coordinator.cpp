#include "coordinator/coordinator.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/server.h"
#include "base/log.h"
#include "net/http_server.h"

namespace kw::coordinator {

namespace {
constexpr auto kShutdownGrace = std::chrono::seconds(10);
}

std::string hostname() {
    char buf[256] = "";
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

std::string selfNodeID() { return hostname() + "-local"; }

Status Run(const Ctx& ctx, config::Config& cfg, const RunOptions& options) {
    // The API key in force (the key itself or the variable that names it).
    std::string api_key = cfg.auth.Key();

    api::ServerOptions sopts;
    sopts.api_key = api_key;
    sopts.profiling = cfg.profiling;
    sopts.debug_enabled = cfg.debug.enabled;
    sopts.secrets_file = cfg.secrets_file;
    sopts.code = cfg.code;
    sopts.cfg = &cfg;
    sopts.hostname = hostname();
    sopts.listen_addr = options.listen_addr;
    auto server = std::make_unique<api::Server>(cfg.port, sopts);

    // Background loops run under a child of the run context that is cancelled on every
    // way out of Run.
    Ctx loops = ctx.with_cancel();

    // Serving runs in its own thread; a failure other than the normal closed outcome is
    // handed back through this slot.
    std::mutex mu;
    std::condition_variable cv;
    bool server_done = false;
    std::optional<Error> server_error;
    std::thread serve_thread([&] {
        Status st = server->Start();
        std::lock_guard lock(mu);
        if (!st && st.error().message() != net::kServerClosed) server_error = st.error();
        server_done = true;
        cv.notify_all();
    });

    {
        std::unique_lock lock(mu);
        ctx.wait_until_pred(cv, lock, [&] { return server_done; });
        if (server_error) {
            lock.unlock();
            serve_thread.join();
            loops.cancel();
            return *server_error;
        }
    }

    Ctx deadline = Ctx::background().with_timeout(kShutdownGrace);
    Status st = server->Shutdown(deadline);
    serve_thread.join();
    loops.cancel();
    if (!st) {
        // Requests still running hold references into the server; it is left alive for
        // them, since the process is about to end.
        (void)server.release();
        return st;
    }
    return {};
}

}  // namespace kw::coordinator
