// The response cache's statistics, clearing and tidying.
#include "api/server.h"
#include "cache/cache.h"

namespace kw::api {

namespace {

constexpr const char* kCacheUnavailable = "cache unavailable";

}  // namespace

void Handlers::GetCacheStats(net::Request&, net::ResponseWriter& w) {
    if (cache == nullptr) return net::reply_error(w, kCacheUnavailable, 503);
    writeJSON(w, 200, cache::to_json(cache->Stats()));
}

void Handlers::ClearCache(net::Request&, net::ResponseWriter& w) {
    if (cache == nullptr) return net::reply_error(w, kCacheUnavailable, 503);
    cache->Clear();
    writeJSON(w, 200, json::sorted_object({{"status", "cleared"}}));
}

void Handlers::CleanupCache(net::Request&, net::ResponseWriter& w) {
    if (cache == nullptr) return net::reply_error(w, kCacheUnavailable, 503);
    const size_t removed = cache->CleanupExpired();
    writeJSON(w, 200, json::sorted_object({{"removed", removed}, {"size", cache->Len()}, {"status", "ok"}}));
}

}  // namespace kw::api
