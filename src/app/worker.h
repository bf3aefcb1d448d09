#pragma once
// Worker mode: an inference node that registers with a coordinator, heartbeats, obeys its
// restart command and proxies inference to the model server on this machine.

#include "base/ctx.h"
#include "config/config.h"

namespace kw::app {

// Runs until `ctx` ends (the interrupt or termination signal); returns the exit status.
int runWorker(const Ctx& ctx, const config::Config& cfg);

// This process's heap use: bytes allocated divided by bytes obtained from the system.
double process_load();

}  // namespace kw::app
