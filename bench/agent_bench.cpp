// The agent's own work per turn, without the model: an in-process invoker answers every
// turn at once with a read of a 100 KiB file, so what is timed is building the turn's
// prompt (with the scratch compacted to the budget), parsing the answer, the guard, the
// tool run through the registry and the events.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agent/loop.h"
#include "support/child_process.h"
#include "tools/builtins.h"
#include "workspace/fs.h"

namespace {

class ReadingModel : public kw::agent::Invoker {
public:
    kw::Result<std::string> Invoke(const kw::Ctx&, const std::string&, const std::string& prompt,
                                   const std::string&) override {
        prompt_bytes = prompt.size();
        return std::string(
            R"({"thought":"look at the source","done":false,"tools":[{"name":"read_file","params":{"path":"src/big.go"}}]})");
    }
    size_t prompt_bytes = 0;
};

void BM_AgentTurnReading100KiB(benchmark::State& state) {
    constexpr int kTurns = 20;
    kw::testing::TempDir dir;
    std::string source;
    while (source.size() < 100 * 1024) source += "func handler(ctx context.Context, req *Request) error { return nil }\n";
    dir.write("src/big.go", source);
    auto fs = std::move(*kw::workspace::FS::NewFS({dir.path(), 0, {}}));
    kw::tools::Registry reg;
    kw::tools::RegisterWorkspaceTools(reg, fs.get());

    ReadingModel model;
    kw::agent::RegistryRunner runner(reg);
    kw::agent::FSReader reader(fs.get());
    kw::agent::Loop loop;
    loop.MaxTurns = kTurns;
    loop.Root = dir.path();
    loop.Trusted = true;
    loop.Reader = &reader;
    loop.invoker = &model;
    loop.Tools = &runner;
    size_t events = 0;
    for (auto _ : state) {
        // kTurns turns, then the wrap-up call (one more prompt).
        auto out = loop.Run(kw::Ctx::background(), "explain big.go", "", "m", "", nullptr,
                            [&](const kw::agent::TurnEvent&) { ++events; });
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kTurns);
    state.counters["per_turn"] = benchmark::Counter(static_cast<double>(state.iterations() * kTurns),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["prompt_bytes"] = static_cast<double>(model.prompt_bytes);
}
BENCHMARK(BM_AgentTurnReading100KiB)->Unit(benchmark::kMillisecond);

}  // namespace
