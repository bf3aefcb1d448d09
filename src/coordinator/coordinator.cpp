#include "coordinator/coordinator.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/server.h"
#include "base/log.h"
#include "coordinator/local_node.h"
#include "coordinator/prewarm.h"
#include "net/http_server.h"
#include "registry/registry.h"
#include "store/store.h"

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
    auto opened = store::Store::Open(cfg.db);
    if (!opened) return opened.error().wrap("store");
    std::unique_ptr<store::Store> db = std::move(*opened);
    // The store is closed on every way out from here on.
    struct CloseStore {
        store::Store* s;
        ~CloseStore() { s->Close(); }
    } close_store{db.get()};

    auto reg_owner = std::make_unique<registry::Registry>(cfg.offline_after.d);
    registry::Registry& reg = *reg_owner;
    selfRegisterLocal(cfg, reg);

    // The API key in force (the key itself or the variable that names it).
    std::string api_key = cfg.auth.Key();

    api::ServerOptions sopts;
    sopts.reg = &reg;
    sopts.store = db.get();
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
    // way out of Run, and are joined before the components they use go away.
    Ctx loops = ctx.with_cancel();
    std::vector<std::thread> background;
    struct JoinOnExit {
        Ctx& loops;
        std::vector<std::thread>& threads;
        ~JoinOnExit() {
            loops.cancel();
            for (auto& t : threads) t.join();
        }
    } join_background{loops, background};
    background.emplace_back([&] { runLocalNodeLoop(loops, cfg, reg); });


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

    // The warm-up (prewarmCoordinator) starts here once the execution pool is built.

    {
        std::unique_lock lock(mu);
        ctx.wait_until_pred(cv, lock, [&] { return server_done; });
        if (server_error) {
            lock.unlock();
            serve_thread.join();
            return *server_error;
        }
    }

    Ctx deadline = Ctx::background().with_timeout(kShutdownGrace);
    Status st = server->Shutdown(deadline);
    serve_thread.join();
    if (!st) {
        // Requests still running hold references into the server and the registry; both
        // are left alive for them, since the process is about to end.
        (void)server.release();
        (void)reg_owner.release();
        return st;
    }
    return {};
}

}  // namespace kw::coordinator
