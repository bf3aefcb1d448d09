#include "coordinator/local_node.h"

#include "base/background.h"
#include "base/gotext.h"
#include "base/log.h"
#include "coordinator/coordinator.h"
#include "dispatch/detect.h"
#include "net/http_client.h"
#include "net/url.h"
#include "registry/probe.h"

namespace kw::coordinator {

namespace {
constexpr auto kReachabilityTimeout = std::chrono::seconds(2);
constexpr auto kDiscoveryTimeout = std::chrono::seconds(3);

// "http://127.0.0.1:1234/v1" -> "127.0.0.1:1234"
std::string address_of(const std::string& base) {
    auto url = net::parse_url(base);
    return url ? url->authority() : base;
}
}  // namespace

bool LocalBackendReachable(const config::Config& cfg, const Ctx& ctx) {
    auto local = registry::local_backend(cfg.provider);
    if (local.probe_url.empty()) return false;
    net::ClientOptions opts;
    opts.timeout = kReachabilityTimeout;
    net::ClientRequest req;
    req.url = local.probe_url;
    return net::HttpClient(opts).send(ctx, req).ok();
}

bool selfRegisterLocal(const config::Config& cfg, registry::Registry& reg) {
    if (cfg.provider.backend == "remote") return false;
    auto local = registry::local_backend(cfg.provider);
    if (!LocalBackendReachable(cfg)) return false;

    registry::Node node;
    node.ID = selfNodeID();
    node.Address = address_of(local.base);
    node.Capabilities = {"llm_inference"};
    node.Backend = local.kind;
    node.APIBase = local.base;
    Ctx ctx = Ctx::background().with_timeout(kDiscoveryTimeout);
    auto models = local.kind == "ollama" ? dispatch::DetectModels(ctx, local.base)
                                         : dispatch::DetectOpenAIModels(ctx, local.base);
    if (models) node.Models = *models;
    std::string id = node.ID, kind = node.Backend, addr = node.Address;
    std::vector<std::string> names = node.Models;
    reg.Register(std::move(node));
    log::printf("self-registered local node {} (backend={}, addr={}, models={})", quote(id), kind, addr,
                format_list(names));
    return true;
}

void run_local_node_loop(const Ctx& ctx, const config::Config& cfg, registry::Registry& reg) {
    const std::string self = selfNodeID();
    const bool remote = cfg.provider.backend == "remote";
    auto period = cfg.heartbeat.d.count() > 0 ? cfg.heartbeat.d : std::chrono::nanoseconds(std::chrono::seconds(5));
    bool last_reachable = reg.Get(self).has_value();

    auto round = [&] {
        if (!remote) {
            bool reachable = LocalBackendReachable(cfg, ctx);
            if (ctx.done()) return;  // shutting down: a cut probe says nothing of the server
            if (reachable) {
                if (reg.Get(self)) (void)reg.Heartbeat(self, 0);  // removed meanwhile: registered next round
                else selfRegisterLocal(cfg, reg);
            }
            if (reachable != last_reachable) {
                if (reachable) log::printf("local backend reachable — node {} healthy", quote(self));
                else log::printf("local backend unreachable — node {} going offline", quote(self));
                last_reachable = reachable;
            }
        }
        reg.HealthCheck(ctx);
    };

    run_logged("local node loop", round);
    // Ticks keep their period whatever a round takes; a round that overruns skips the ticks
    // it missed, as a ticker drops them.
    auto next = Clock::now() + period;
    for (;;) {
        if (ctx.wait_for(next - Clock::now())) return;
        auto now = Clock::now();
        while (next <= now) next += period;
        run_logged("local node loop", [&] {
            reg.Sweep();
            round();
        });
    }
}

}  // namespace kw::coordinator
