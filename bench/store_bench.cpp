// Store throughput on a real database file: memo inserts and reading the task list.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "store/store.h"

namespace {

std::string temp_db() {
    char tmpl[] = "/tmp/kw-bench-XXXXXX";
    return std::string(mkdtemp(tmpl)) + "/bench.db";
}

void BM_MemoInsert(benchmark::State& state) {
    std::string path = temp_db();
    auto store = std::move(*kw::store::Store::Open(path));
    kw::Ctx ctx = kw::Ctx::background();
    for (auto _ : state) benchmark::DoNotOptimize(store->AddMemo(ctx, "remember to rotate the keys", "bench"));
    state.SetItemsProcessed(state.iterations());
    store->Close();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}
BENCHMARK(BM_MemoInsert);

void BM_GetTasks50(benchmark::State& state) {
    std::string path = temp_db();
    auto store = std::move(*kw::store::Store::Open(path));
    kw::Ctx ctx = kw::Ctx::background();
    for (int i = 0; i < 1000; ++i) {
        kw::store::Task t;
        t.id = kw::store::newTaskID();
        t.prompt = "explain the dispatcher in two sentences";
        t.status = "completed";
        t.model = "llama3:8b";
        t.response = std::string(400, 'x');
        t.duration_ms = 1234;
        if (!store->UpsertTask(ctx, t)) state.SkipWithError("seeding the store failed");
    }
    for (auto _ : state) benchmark::DoNotOptimize(store->GetTasks(ctx, 50));
    state.SetItemsProcessed(state.iterations() * 50);
    store->Close();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}
BENCHMARK(BM_GetTasks50);

}  // namespace
