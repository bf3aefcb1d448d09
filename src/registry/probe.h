#pragma once
// Where to knock to learn whether a model server is up: the Ollama-style model list or
// the OpenAI-style one, depending on the kind of server.

#include <string>

#include "config/config.h"

namespace kw::registry {

// The probe URL for a base address of a server of `kind`; empty when the base is empty.
std::string probeURL(const std::string& base, const std::string& kind);

// The probe URL of a node from its API base, address and backend kind.
std::string node_probe_url(const std::string& api_base, const std::string& address, const std::string& backend);

// The kind and probe URL of the coordinator's own model server as configured.
struct LocalBackend {
    std::string kind;  // ollama, lmstudio or airllm
    std::string base;  // configured base URL, or the kind's default
    std::string probe_url;
};
LocalBackend local_backend(const config::ProviderConfig& provider);

}  // namespace kw::registry
