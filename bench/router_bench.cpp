// Route matching over a table the size of the coordinator's.
#include <benchmark/benchmark.h>

#include "net/router.h"

namespace {

kw::net::Router full_table() {
    kw::net::Router r;
    const char* areas[] = {"nodes", "providers", "workspace", "lsp", "git", "sessions", "terminal", "memo", "cache", "tools"};
    for (const char* a : areas) {
        std::string base = std::string("/api/") + a;
        for (const char* leaf : {"", "/status", "/search", "/info", "/tree", "/file", "/apply", "/preview", "/start"})
            r.handle("GET " + base + leaf, [](kw::net::Request&, kw::net::ResponseWriter&) {});
        r.handle("POST " + base + "/{id}/model", [](kw::net::Request&, kw::net::ResponseWriter&) {});
        r.handle("DELETE " + base + "/{id}", [](kw::net::Request&, kw::net::ResponseWriter&) {});
    }
    r.handle("GET /health", [](kw::net::Request&, kw::net::ResponseWriter&) {});
    r.handle("GET /", [](kw::net::Request&, kw::net::ResponseWriter&) {});
    r.handle("GET /assets/", [](kw::net::Request&, kw::net::ResponseWriter&) {});
    return r;
}

void BM_RouteMatch(benchmark::State& state) {
    auto r = full_table();
    const char* paths[] = {"/health", "/api/sessions/search", "/api/nodes/n1/model", "/assets/vendor/monaco/min/vs/loader.js",
                           "/unknown/path"};
    const char* methods[] = {"GET", "GET", "POST", "GET", "POST"};
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.match(methods[i % 5], paths[i % 5]));
        ++i;
    }
    state.counters["routes"] = static_cast<double>(r.size());
}
BENCHMARK(BM_RouteMatch);

}  // namespace
