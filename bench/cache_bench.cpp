// Exact-layer hits of the response cache, from one and from two threads sharing the cache:
// the key digest runs outside the lock, the map lookup and recency move inside it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cache/cache.h"

namespace {

constexpr int kPrompts = 1024;

struct Warm {
    Warm() : cache(kw::cache::kExactCapacity, std::chrono::hours(1), true) {
        for (int i = 0; i < kPrompts; ++i) {
            prompts.push_back("Explain what this function does, step " + std::to_string(i));
            cache.Set("llama3:8b", prompts.back(), std::string(512, 'x'));
        }
    }
    kw::cache::Cache cache;
    std::vector<std::string> prompts;
};

Warm& warm() {
    static Warm w;
    return w;
}

void BM_CacheGetHit(benchmark::State& state) {
    Warm& w = warm();
    size_t i = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        auto v = w.cache.Get("llama3:8b", w.prompts[i++ % kPrompts]);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheGetHit)->Threads(1)->Threads(2)->UseRealTime();

// The digest alone, to tell hashing from locking in the figures above.
void BM_CacheKey(benchmark::State& state) {
    const std::string prompt = "Explain what this function does, step 1";
    for (auto _ : state) benchmark::DoNotOptimize(kw::cache::key("llama3:8b", prompt));
}
BENCHMARK(BM_CacheKey);

}  // namespace
