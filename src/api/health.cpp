#include "api/server.h"
#include "registry/registry.h"

namespace kw::api {

void Handlers::Health(net::Request&, net::ResponseWriter& w) {
    // The cache count joins when the response cache does.
    size_t nodes_total = reg ? reg->Count() : 0;
    size_t nodes_healthy = reg ? reg->Healthy().size() : 0;
    size_t cache_size = 0;
    nlohmann::ordered_json body = {
        {"cache_size", cache_size},
        {"nodes_healthy", nodes_healthy},
        {"nodes_total", nodes_total},
        {"status", "ok"},
    };
    writeJSON(w, 200, body);
}

}  // namespace kw::api
