#pragma once
// The coordinator's own model server as an inference node: registering it when it answers,
// and the loop that keeps it (and every other node) checked on the heartbeat period.

#include <chrono>
#include <string>

#include "base/ctx.h"
#include "config/config.h"
#include "registry/registry.h"

namespace kw::coordinator {

// Whether the configured local model server answers at all (any HTTP status counts).
bool LocalBackendReachable(const config::Config& cfg, const Ctx& ctx = Ctx::background());

// Registers the local model server as the node "<host>-local" when it answers.
bool selfRegisterLocal(const config::Config& cfg, registry::Registry& reg);

// Runs until `ctx` ends: every `heartbeat`, sweep the registry, keep the self node
// heartbeating (or register it again), log reachability changes, probe every node.
void run_local_node_loop(const Ctx& ctx, const config::Config& cfg, registry::Registry& reg);

}  // namespace kw::coordinator
