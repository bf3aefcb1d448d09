#include "api/server.h"

namespace kw::api {

void Handlers::Health(net::Request&, net::ResponseWriter& w) {
    // Counts are filled in as the registry and the response cache join the handler set.
    size_t nodes_total = 0, nodes_healthy = 0, cache_size = 0;
    nlohmann::ordered_json body = {
        {"cache_size", cache_size},
        {"nodes_healthy", nodes_healthy},
        {"nodes_total", nodes_total},
        {"status", "ok"},
    };
    writeJSON(w, 200, body);
}

}  // namespace kw::api
