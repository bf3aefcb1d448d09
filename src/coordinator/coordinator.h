#pragma once
// Coordinator mode: builds every component from the configuration, serves the API until
// the run context is cancelled, then shuts down in order.

#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "config/config.h"

namespace kw::coordinator {

struct RunOptions {
    // Listen address override (tests bind "127.0.0.1:0"); empty means bind_address:port.
    std::string listen_addr;
};

// Returns no error after a clean shutdown.
Status Run(const Ctx& ctx, config::Config& cfg, const RunOptions& options = {});

// This machine's node ID for its own model server: "<hostname>-local".
std::string selfNodeID();
std::string hostname();

}  // namespace kw::coordinator
