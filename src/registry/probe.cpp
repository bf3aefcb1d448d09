#include "registry/probe.h"
#include "base/strings.h"

namespace kw::registry {

namespace {

bool is_openai_kind(const std::string& kind) { return kind == "lmstudio" || kind == "airllm"; }

}  // namespace

std::string probeURL(const std::string& base_in, const std::string& kind) {
    std::string base = trim_trailing_slashes(trim_space(base_in));
    if (base.empty()) return "";
    if (is_openai_kind(kind)) return base.ends_with("/v1") ? base + "/models" : base + "/v1/models";
    return base.ends_with("/api/tags") ? base : base + "/api/tags";
}

std::string node_probe_url(const std::string& api_base, const std::string& address, const std::string& backend) {
    std::string base = trim_space(api_base);
    if (base.empty() && !address.empty()) {
        if (address.find("://") != std::string::npos) base = address;
        else if (is_openai_kind(backend)) base = "http://" + address + "/v1";
        else base = "http://" + address;
    }
    if (base.empty()) return "";
    std::string kind = backend;
    if (kind.empty()) kind = base.find("/v1") != std::string::npos ? "lmstudio" : "ollama";
    return probeURL(base, kind);
}

LocalBackend local_backend(const config::ProviderConfig& p) {
    LocalBackend b;
    if (p.backend == "airllm") {
        b.kind = "airllm";
        b.base = p.airllm_url.empty() ? "http://127.0.0.1:8000/v1" : p.airllm_url;
    } else if (p.backend == "lmstudio") {
        b.kind = "lmstudio";
        b.base = p.lmstudio_url.empty() ? "http://127.0.0.1:1234/v1" : p.lmstudio_url;
    } else {
        b.kind = "ollama";
        b.base = p.ollama_url.empty() ? "http://127.0.0.1:11434" : p.ollama_url;
    }
    b.probe_url = probeURL(b.base, b.kind);
    return b;
}

}  // namespace kw::registry
