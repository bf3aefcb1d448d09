#include "api/server.h"
#include "cache/cache.h"
#include "registry/registry.h"

namespace kw::api {

void Handlers::Health(net::Request&, net::ResponseWriter& w) {
    size_t nodes_total = reg ? reg->Count() : 0;
    size_t nodes_healthy = reg ? reg->Healthy().size() : 0;
    size_t cache_size = cache ? cache->Len() : 0;
    nlohmann::ordered_json body = {
        {"cache_size", cache_size},
        {"nodes_healthy", nodes_healthy},
        {"nodes_total", nodes_total},
        {"status", "ok"},
    };
    writeJSON(w, 200, body);
}

}  // namespace kw::api
