#include "coordinator/prewarm.h"

#include "base/gotext.h"
#include "base/log.h"
#include "coordinator/coordinator.h"

namespace kw::coordinator {

namespace {
constexpr auto kWarmupTimeout = std::chrono::seconds(60);
}

void prewarmCoordinator(const Ctx& ctx, const config::Config& cfg, const PromptRunner& run,
                        const registry::Registry& reg) {
    std::string model = cfg.provider.model;
    if (model.empty()) {
        if (auto self = reg.Get(selfNodeID()); self && !self->Models.empty()) model = self->Models.front();
    }
    if (model.empty() && cfg.provider.backend == "ollama") {
        log::printf("prewarm skipped: no model known for ollama backend");
        return;
    }
    auto start = Clock::now();
    auto res = run(ctx.with_timeout(kWarmupTimeout), model, "warmup");
    if (!res) {
        log::printf("prewarm ({}) failed: {}", quote(model), res.error().message());
        return;
    }
    auto elapsed = round_duration(std::chrono::duration_cast<Nanos>(Clock::now() - start), std::chrono::milliseconds(1));
    log::printf("prewarmed model {} in {}", quote(model), format_duration(elapsed));
}

}  // namespace kw::coordinator
