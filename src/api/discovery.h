#pragma once
// Finding model servers: one address probed for either dialect, and a scan of the local
// network for servers on their usual ports.

#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/json_out.h"

namespace kw::api {

struct ProbeHit {
    std::string backend;
    std::string api_base;
    std::vector<std::string> models;
};

// Tries host:port as an Ollama-style server and/or an OpenAI-compatible one, by `hint`
// ("" both, "ollama" the first only, another kind the second only as that kind).
std::optional<ProbeHit> probeOne(const Ctx& ctx, const std::string& host, int port, const std::string& hint);

struct DiscoverCandidate {
    std::string address;
    ProbeHit hit;
};
json::Value to_json(const DiscoverCandidate& c);

struct ScanOptions {
    std::string subnet;                   // "192.168.1"
    std::vector<std::string> skip_hosts;  // hosts that already have a node
    int coordinator_port = 0;
};

// Probes 127.0.0.1 and every host of the /24 on the usual ports, 60 at a time, each probe
// bounded to 400 ms and the whole scan to 20 s.
std::vector<DiscoverCandidate> scan_subnet(const Ctx& ctx, const ScanOptions& options);

// The first three parts of the local IPv4 address used to reach the internet. No packet
// is sent: a UDP socket is only connected, which makes the system pick the address.
std::optional<std::string> local_subnet();

}  // namespace kw::api
