// Health checks over many nodes: probes run at once, so the wall time stays near the
// 3-second probe limit however many nodes never answer.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "base/json_out.h"
#include "dispatch/dispatcher.h"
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

// What each registry operation costs as the fleet grows (10 to 10,000 nodes): a heartbeat
// should stay flat (a map lookup), a listing, a sweep and the dispatcher's choice linear in
// the nodes (the choice sorts the candidates: n log n). The cluster bed measures the same at
// 1,000 nodes over the network.
namespace fleet {

kw::registry::Registry& of(int64_t nodes) {
    static std::map<int64_t, std::unique_ptr<kw::registry::Registry>> made;
    auto& reg = made[nodes];
    if (!reg) {
        reg = std::make_unique<kw::registry::Registry>(std::chrono::hours(1));
        for (int64_t i = 0; i < nodes; ++i) {
            kw::registry::Node n;
            n.ID = "fleet-" + std::to_string(i);
            n.Address = "10.77." + std::to_string(4 + i / 256) + "." + std::to_string(i % 256) + ":11434";
            n.Models = {i % 2 ? "m" : "other"};
            n.Capabilities = {"llm_inference"};
            n.Backend = "ollama";
            n.Load = static_cast<double>(i % 7) / 7;
            n.RTTMs = static_cast<double>(i % 13);
            reg->Register(n);
        }
    }
    return *reg;
}

void BM_FleetHeartbeat(benchmark::State& state) {
    auto& reg = of(state.range(0));
    int64_t i = 0;
    for (auto _ : state) {
        std::string id = "fleet-" + std::to_string(i++ % state.range(0));
        benchmark::DoNotOptimize(reg.HeartbeatWithModelServer(id, 0.5, ""));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FleetHeartbeat)->RangeMultiplier(10)->Range(10, 10000)->Complexity();

void BM_FleetListAsJSON(benchmark::State& state) {
    auto& reg = of(state.range(0));
    for (auto _ : state) {
        kw::json::Value list = kw::json::Value::array();
        for (const auto& n : reg.All()) list.push_back(kw::registry::to_json(n));
        benchmark::DoNotOptimize(kw::json::encode_compact(list));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FleetListAsJSON)->RangeMultiplier(10)->Range(10, 10000)->Complexity()->Unit(benchmark::kMicrosecond);

void BM_FleetSweep(benchmark::State& state) {
    auto& reg = of(state.range(0));
    for (auto _ : state) reg.Sweep();
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FleetSweep)->RangeMultiplier(10)->Range(10, 10000)->Complexity()->Unit(benchmark::kMicrosecond);

void BM_FleetDispatcherChoice(benchmark::State& state) {
    auto& reg = of(state.range(0));
    kw::dispatch::Dispatcher dis(reg, kw::net::HttpClient(), {});
    for (auto _ : state) benchmark::DoNotOptimize(dis.pickRanked("m"));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FleetDispatcherChoice)->RangeMultiplier(10)->Range(10, 10000)->Complexity()->Unit(benchmark::kMicrosecond);

// One health-check round over nodes that all answer (one fake model server behind them all):
// the sweep's own cost per node, 128 probes at a time.
void BM_FleetHealthCheckRound(benchmark::State& state) {
    static kw::testing::FakeModelServer answering;
    kw::registry::Registry reg(std::chrono::hours(1));
    for (int64_t i = 0; i < state.range(0); ++i) {
        kw::registry::Node n;
        n.ID = "fleet-" + std::to_string(i);
        n.Address = "127.0.0.1:" + std::to_string(answering.port());
        reg.Register(n);
    }
    for (auto _ : state) reg.HealthCheck(kw::Ctx::background());
    state.SetComplexityN(state.range(0));
    state.counters["healthy"] = static_cast<double>(reg.Healthy().size());
}
BENCHMARK(BM_FleetHealthCheckRound)->RangeMultiplier(10)->Range(10, 1000)->Complexity()->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace fleet
