#include "app/worker.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/gotext.h"
#include "base/json_in.h"
#include "base/background.h"
#include "base/log.h"
#include "dispatch/detect.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/router.h"
#include "registry/node.h"

namespace kw::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kCoordinatorTimeout = 10s;
constexpr auto kDetectTimeout = 5s;
constexpr auto kGenerateTimeout = 120s;
constexpr auto kTagsTimeout = 5s;
constexpr auto kWarmupTimeout = 60s;
constexpr auto kProxyShutdownGrace = 5s;
constexpr Clock::duration kMinCheckTimeout = 250ms;
constexpr Clock::duration kMaxCheckTimeout = 3s;
constexpr Clock::duration kMinBeatTimeout = 1s;

Clock::duration heartbeat_period(const config::Config& cfg) {
    return cfg.heartbeat.d.count() > 0 ? std::chrono::duration_cast<Clock::duration>(cfg.heartbeat.d) : Clock::duration(5s);
}

std::string host_name() {
    char buf[256] = "";
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

class Worker {
public:
    explicit Worker(const config::Config& cfg)
        : cfg_(cfg),
          coordinator_("http://" + cfg.coordinator),
          model_server_(cfg.provider.ollama_url.empty() ? "http://127.0.0.1:11434" : cfg.provider.ollama_url),
          node_id_(host_name() + "-" + std::to_string(cfg.port)),
          advertise_(cfg.advertise.empty() ? host_name() + ":" + std::to_string(cfg.port) : cfg.advertise),
          key_(cfg.auth.Key()),
          check_timeout_(std::clamp<Clock::duration>(heartbeat_period(cfg) / 2, kMinCheckTimeout, kMaxCheckTimeout)),
          beat_timeout_(std::clamp<Clock::duration>(heartbeat_period(cfg), kMinBeatTimeout, kCoordinatorTimeout)) {
        net::ClientOptions opts;
        opts.timeout = kCoordinatorTimeout;
        client_ = net::HttpClient(opts);
    }

    int run(const Ctx& ctx);

private:
    std::vector<std::string> models() {
        std::lock_guard lock(mu_);
        return models_;
    }

    // Also records whether the model server answered: a node whose model server is down
    // says so, and the coordinator keeps it out of rotation.
    std::vector<std::string> detectModels() {
        auto found = dispatch::DetectModels(Ctx::background().with_timeout(kDetectTimeout), model_server_);
        if (!found) {
            model_server_error_ = found.error().message();
            log::printf("model detection failed ({}), using default [llama3]", found.error().message());
            return {"llama3"};
        }
        model_server_error_.clear();
        if (found->empty()) {
            log::printf("no models found on Ollama, using default [llama3]");
            return {"llama3"};
        }
        log::printf("detected {} model(s): {}", found->size(), format_list(*found));
        return *found;
    }

    net::ClientRequest authorized(net::ClientRequest req) const {
        if (!key_.empty()) req.headers.set("Authorization", "Bearer " + key_);
        return req;
    }

    // The coordinator's answer whatever its status; errors are transport failures only.
    Result<net::ClientResponse> send(const std::string& path, const std::string& body) {
        return client_.send(Ctx::background(), authorized(net::json_post(coordinator_ + path, body)));
    }

    Status refusal(const net::ClientResponse& res) const {
        if (res.status == 403 && res.body.find("host not allowed") != std::string::npos)
            return Error("coordinator returned 403 host not allowed: it does not accept " + quote(cfg_.coordinator) +
                         " as its name; use its IP address in `coordinator`, or list that name under "
                         "auth.allowed_hosts in the coordinator's config");
        if (res.status >= 300) return Error("coordinator returned " + std::to_string(res.status));
        return {};
    }

    Status registerSelf() {
        auto found = detectModels();
        {
            std::lock_guard lock(mu_);
            models_ = found;
        }
        log::printf("registering as {} (address the coordinator will reach: {})", quote(node_id_), advertise_);
        registry::Node n;
        n.ID = node_id_;
        n.Address = advertise_;
        n.Models = found;
        n.Capabilities = {"llm_inference"};
        n.Backend = cfg_.provider.backend.empty() ? "ollama" : cfg_.provider.backend;
        n.ModelServerError = model_server_error_;
        auto res = send("/v1/nodes/register", json::encode_compact(registry::to_json(n)));
        if (!res) return res.error();
        return refusal(*res);
    }

    // Asks the model server for its models, briefly, so that a hung one cannot hold back the
    // heartbeat that reports it. Back after being down, it may serve other models now: the
    // worker registers again.
    void checkModelServer(const Ctx& ctx) {
        auto found = dispatch::DetectModels(ctx.with_timeout(check_timeout_), model_server_);
        if (ctx.done()) return;
        bool was_down = !model_server_error_.empty();
        if (found && was_down) {
            log::printf("model server answers again; re-detecting models and re-registering");
            if (Status st = registerSelf(); !st) log::printf("re-register failed: {}", st.error().message());
            return;
        }
        if (!found && !was_down)
            log::printf("model server unreachable ({}); reporting this node out of rotation", found.error().message());
        model_server_error_ = found ? "" : found.error().message();
    }

    void heartbeat(const Ctx& ctx) {
        checkModelServer(ctx);
        json::Value body = json::Value::object();
        body["id"] = node_id_;
        body["load"] = process_load();
        if (!model_server_error_.empty()) body["model_server_error"] = model_server_error_;
        // Bounded by the period: a beat lost on a cut link gives way to the next one, on a
        // fresh connection, instead of waiting out TCP's retries after the link is back.
        auto res = client_.with_timeout(beat_timeout_)
                       .send(Ctx::background(),
                             authorized(net::json_post(coordinator_ + "/v1/nodes/heartbeat", json::encode_compact(body))));
        if (res && res->status == 404) {
            // The coordinator restarted (its registry lives in memory) or dropped this node.
            log::printf("coordinator does not know this node (it may have restarted); registering again");
            if (Status st = registerSelf(); !st) log::printf("register again failed: {}", st.error().message());
            return;
        }
        Status st = res ? refusal(*res) : Status(res.error());
        if (!st) {
            log::printf("heartbeat error: {}", st.error().message());
            return;
        }
        if (res->status != 200) return;
        auto doc = json::parse_json_body(res->body);
        if (!doc || !doc->is_object() || (*doc)["command"] != "restart") return;
        log::printf("restart command received; re-detecting models and re-registering");
        if (Status st = registerSelf(); !st) log::printf("re-register after restart failed: {}", st.error().message());
    }

    void deregister() {
        net::ClientRequest req;
        req.method = "DELETE";
        req.url = coordinator_ + "/v1/nodes/" + node_id_;
        (void)client_.send(Ctx::background(), authorized(std::move(req)));
    }

    void prewarm(const Ctx& ctx) {
        auto list = models();
        if (list.empty()) return;
        json::Value body = json::Value::object();
        body["model"] = list.front();
        body["prompt"] = "warmup";
        body["stream"] = false;
        body["keep_alive"] = "30m";
        net::ClientRequest req = net::json_post(model_server_ + "/api/generate", json::encode_compact(body));
        auto start = Clock::now();
        auto res = client_.send(ctx.with_timeout(kWarmupTimeout), req);
        if (!res) {
            log::printf("prewarm {} failed: {}", quote(list.front()), res.error().message());
            return;
        }
        auto took = round_duration(std::chrono::duration_cast<Nanos>(Clock::now() - start), 1ms);
        log::printf("prewarmed model {} in {}", quote(list.front()), format_duration(took));
    }

    // The inference proxy: the coordinator reaches the model server through these routes.
    net::Router proxyRoutes();
    // The request to the same path of the model server, its answer passed on as it arrives.
    void passThrough(net::Request& r, net::ResponseWriter& w);

    const config::Config& cfg_;
    const std::string coordinator_;
    const std::string model_server_;
    const std::string node_id_;
    const std::string advertise_;
    const std::string key_;  // sent as the bearer key on every request to the coordinator
    const Clock::duration check_timeout_;
    const Clock::duration beat_timeout_;
    net::HttpClient client_;
    std::string model_server_error_;  // the main task's alone
    std::mutex mu_;
    std::vector<std::string> models_;
};

void Worker::passThrough(net::Request& r, net::ResponseWriter& w) {
    net::ClientRequest req;
    req.method = r.method;
    req.url = model_server_ + r.path;
    if (r.method == "POST") req = net::json_post(model_server_ + r.path, r.body);
    bool started = false;
    auto res = client_.with_timeout(kGenerateTimeout)
                   .stream_body(
                       r.ctx, req,
                       [&](const net::ClientResponse& head) {
                           started = true;
                           if (auto type = head.headers.get("Content-Type"); !type.empty())
                               w.header().set("Content-Type", type);
                           w.write_header(head.status);
                           return true;
                       },
                       // Each piece goes on at once: a streamed answer must reach the
                       // coordinator token by token, and nothing is held here.
                       [&](std::string_view piece) { return w.write(piece) == piece.size() && w.flush(); });
    if (!res) {
        if (started) return w.abort();  // the answer broke off: the caller must not take it for whole
        net::reply_error(w, "ollama unreachable: " + res.error().message(), 502);
    }
}

net::Router Worker::proxyRoutes() {
    net::Router router;
    router.handle("GET /health", [this](net::Request&, net::ResponseWriter& w) {
        w.header().set("Content-Type", "application/json");
        w.write(json::encode(json::sorted_object({{"models", models()}, {"status", "ok"}, {"worker", node_id_}})));
    });
    // Model calls pass through as they come, streamed answers piece by piece: generation,
    // structured chat with tools, embeddings, and the model server's own descriptions.
    for (const char* pattern : {"POST /api/generate", "POST /api/chat", "POST /api/embed", "POST /api/embeddings",
                                "POST /api/show", "GET /api/ps", "GET /api/version"})
        router.handle(pattern, [this](net::Request& r, net::ResponseWriter& w) { passThrough(r, w); });
    router.handle("GET /api/tags", [this](net::Request& r, net::ResponseWriter& w) {
        net::ClientRequest req;
        req.url = model_server_ + "/api/tags";
        auto res = client_.with_timeout(kTagsTimeout).send(r.ctx, req);
        if (!res) return net::reply_error(w, "ollama unreachable: " + res.error().message(), 502);
        w.header().set("Content-Type", "application/json");
        w.write_header(res->status);
        w.write(res->body);
    });
    return router;
}

int Worker::run(const Ctx& ctx) {
    net::Router router = proxyRoutes();
    net::ServerOptions sopts;
    sopts.read_timeout = 30s;
    // A coordinator that stops reading a streamed answer gives up its connection here
    // rather than pinning the proxy and the model stream.
    sopts.write_timeout = 180s;
    net::HttpServer proxy(":" + std::to_string(cfg_.port), router.as_handler(), sopts);
    // Bound before the line is written and before registering: the coordinator probes the
    // proxy as soon as it learns of it.
    auto report = [](const Status& st) {
        if (!st && st.error().message() != net::kServerClosed) log::printf("worker server error: {}", st.error().message());
    };
    std::thread serving;
    if (Status bound = proxy.listen(); !bound) {
        report(bound);  // a port already taken
    } else {
        log::printf("worker inference proxy listening on :{}", cfg_.port);
        serving = std::thread([&] { report(proxy.serve()); });
    }

    if (Status st = registerSelf(); !st) log::fatal("register with coordinator: {}", st.error().message());
    log::printf("worker {} registered with {} (models: {})", node_id_, cfg_.coordinator, format_list(models()));

    std::thread warming;
    if (cfg_.prewarm_model) warming = std::thread([&] { run_logged("prewarm", [&] { prewarm(ctx); }); });

    auto period = heartbeat_period(cfg_);
    auto next = Clock::now() + period;
    while (!ctx.wait_for(next - Clock::now())) {
        auto now = Clock::now();
        while (next <= now) next += period;
        run_logged("heartbeat", [&] { heartbeat(ctx); });
    }

    deregister();
    (void)proxy.shutdown(Ctx::background().with_timeout(kProxyShutdownGrace));  // stuck requests are cut
    if (serving.joinable()) serving.join();
    if (warming.joinable()) warming.join();
    log::printf("worker deregistered, exiting");
    return 0;
}

}  // namespace

double process_load() {
    struct mallinfo2 mi = mallinfo2();
    double obtained = static_cast<double>(mi.arena + mi.hblkhd);
    if (obtained <= 0) return 0;
    double used = static_cast<double>(mi.uordblks + mi.hblkhd);
    return std::clamp(used / obtained, 0.0, 1.0);
}

int runWorker(const Ctx& ctx, const config::Config& cfg) {
    if (cfg.coordinator.empty()) log::fatal("worker mode requires coordinator address in config (coordinator: host:port)");
    return Worker(cfg).run(ctx);
}

}  // namespace kw::app
