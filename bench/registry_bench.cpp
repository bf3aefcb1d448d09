// Health checks over many nodes: probes run at once, so the wall time stays near the
// 3-second probe limit however many nodes never answer.
#include <benchmark/benchmark.h>

#include "registry/registry.h"
#include "support/fake_model_server.h"

namespace {

void BM_HealthCheck200HalfSilent(benchmark::State& state) {
    kw::testing::FakeModelServer answering;
    kw::testing::FakeScript never;
    never.delay = std::chrono::seconds(30);
    kw::testing::FakeModelServer silent(never);
    kw::registry::Registry reg(std::chrono::seconds(15));
    for (int i = 0; i < 200; ++i) {
        kw::registry::Node n;
        n.ID = "node-" + std::to_string(i);
        n.Address = "127.0.0.1:" + std::to_string(i % 2 ? silent.port() : answering.port());
        reg.Register(n);
    }
    for (auto _ : state) reg.HealthCheck(kw::Ctx::background());
    state.counters["healthy"] = static_cast<double>(reg.Healthy().size());
}
BENCHMARK(BM_HealthCheck200HalfSilent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
