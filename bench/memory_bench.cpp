// Vector memory: search over a large store next to the memory-bandwidth floor (one plain
// read of the same number of floats), and bulk addition through the batch path with the
// bytes it writes to disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "memory/vector_store.h"
#include "support/child_process.h"

namespace {

using kw::memory::BatchItem;
using kw::memory::VectorStore;

constexpr size_t kDims = 768;
constexpr size_t kDocs = 100000;

// Deterministic pseudo-random vectors seeded by the text, at no cost worth measuring.
class FakeEmbedder : public kw::memory::Embedder {
public:
    kw::Result<std::vector<float>> Embed(const kw::Ctx&, const std::string& text) const override {
        uint64_t x = std::hash<std::string>{}(text) | 1;
        std::vector<float> v(kDims);
        for (float& f : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            f = static_cast<float>(static_cast<int64_t>(x % 2001) - 1000) / 1000.0f;
        }
        return v;
    }
};

std::vector<BatchItem> chunks(size_t from, size_t n) {
    std::vector<BatchItem> items;
    items.reserve(n);
    for (size_t i = from; i < from + n; ++i)
        items.push_back({"file: src/module_" + std::to_string(i / 50) + ".cpp\nchunk " + std::to_string(i),
                         {{"path", "src/module_" + std::to_string(i / 50) + ".cpp"}, {"start_line", (i % 50) * 40 + 1}}});
    return items;
}

struct Corpus {
    std::unique_ptr<VectorStore> store;
    std::vector<float> flat;  // the same number of floats in one array, for the floor
};

const Corpus& corpus() {
    static Corpus* c = [] {
        auto* out = new Corpus;
        out->store = std::make_unique<VectorStore>(true, "", "", std::make_shared<FakeEmbedder>());
        for (size_t i = 0; i < kDocs; i += 10000) out->store->AddBatch(kw::Ctx::background(), chunks(i, 10000));
        out->flat.resize(kDocs * kDims);
        FakeEmbedder e;
        auto items = chunks(0, kDocs);
        for (size_t i = 0; i < kDocs; ++i) {
            auto v = *e.Embed(kw::Ctx::background(), items[i].text);
            kw::memory::normalize(v);
            std::memcpy(out->flat.data() + i * kDims, v.data(), kDims * sizeof(float));
        }
        return out;
    }();
    return *c;
}

// One pass reading every float, summed in independent lanes: nothing can scan faster.
float read_pass(const std::vector<float>& flat) {
    typedef float v4f __attribute__((vector_size(16)));
    v4f s0{}, s1{}, s2{}, s3{};
    const float* p = flat.data();
    for (size_t i = 0; i + 16 <= flat.size(); i += 16) {
        v4f a0, a1, a2, a3;
        std::memcpy(&a0, p + i, sizeof a0);
        std::memcpy(&a1, p + i + 4, sizeof a1);
        std::memcpy(&a2, p + i + 8, sizeof a2);
        std::memcpy(&a3, p + i + 12, sizeof a3);
        s0 += a0;
        s1 += a1;
        s2 += a2;
        s3 += a3;
    }
    v4f s = (s0 + s1) + (s2 + s3);
    return s[0] + s[1] + s[2] + s[3];
}

double seconds_of(auto&& fn, int reps) {
    double best = 1e9;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void BM_MemoryReadFloor(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state) benchmark::DoNotOptimize(read_pass(c.flat));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.flat.size() * sizeof(float)));
}
BENCHMARK(BM_MemoryReadFloor)->Unit(benchmark::kMillisecond);

// Reports, besides its own time, the floor measured in the same run and the ratio of the
// two (best of several passes each, so a noisy neighbour does not decide it).
void BM_MemorySearchTop5(benchmark::State& state) {
    const auto& c = corpus();
    const kw::Ctx ctx = kw::Ctx::background();
    for (auto _ : state) {
        auto r = c.store->Search(ctx, "where is the config loaded", 5);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.flat.size() * sizeof(float)));
    double floor_s = seconds_of([&] { benchmark::DoNotOptimize(read_pass(c.flat)); }, 10);
    double search_s = seconds_of([&] { benchmark::DoNotOptimize(c.store->Search(ctx, "where is the config loaded", 5)); }, 10);
    state.counters["floor_ms"] = floor_s * 1e3;
    state.counters["search_ms"] = search_s * 1e3;
    state.counters["x_floor"] = search_s / floor_s;
}
BENCHMARK(BM_MemorySearchTop5)->Unit(benchmark::kMillisecond);

// 5,000 chunks of 768 dimensions into a store with a file, in batches of the given size.
void BM_MemoryBulkAdd5000(benchmark::State& state) {
    const size_t batch = static_cast<size_t>(state.range(0));
    uint64_t bytes = 0, saves = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kw::testing::TempDir dir;
        VectorStore store(true, dir.path(), "", std::make_shared<FakeEmbedder>());
        state.ResumeTiming();
        for (size_t i = 0; i < 5000; i += batch) store.AddBatch(kw::Ctx::background(), chunks(i, std::min(batch, 5000 - i)));
        bytes += store.Saves().bytes;
        saves += store.Saves().saves;
    }
    state.counters["bytes_written"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    state.counters["file_writes"] = benchmark::Counter(static_cast<double>(saves), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MemoryBulkAdd5000)->Arg(5000)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
