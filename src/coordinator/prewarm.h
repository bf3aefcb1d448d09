#pragma once
// Warming up a model at start-up, so the first real request does not pay for loading it.

#include <functional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "config/config.h"
#include "registry/registry.h"

namespace kw::coordinator {

// Runs one prompt on the model of choice (the execution pool's Execute).
using PromptRunner = std::function<Result<std::string>(const Ctx& ctx, const std::string& model, const std::string& prompt)>;

// Sends the prompt "warmup" to `provider.model`, or to the self node's first model.
void prewarmCoordinator(const Ctx& ctx, const config::Config& cfg, const PromptRunner& run,
                        const registry::Registry& reg);

}  // namespace kw::coordinator
