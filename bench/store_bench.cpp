// Store throughput on a real database file: memo inserts, reading the task list, and the
// records every chat request leaves (a task and an event) written by the store's writer in
// batches of the size given, as requests arriving together are; the time is the process's
// processor time, the writer thread's included.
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

void BM_ChatRecords(benchmark::State& state) {
    std::string path = temp_db();
    auto store = std::move(*kw::store::Store::Open(path));
    kw::Ctx ctx = kw::Ctx::background();
    kw::store::Task t;
    t.prompt = "user: explain the dispatcher in two sentences\n";
    t.status = "completed";
    t.model = "llama3:8b";
    t.worker = "local";
    t.response = std::string(200, 'x');
    t.duration_ms = 12;
    kw::store::Event e;
    e.kind = "chat";
    e.node_id = "local";
    e.model = t.model;
    e.prompt = t.prompt;
    e.response = t.response;
    e.duration_ms = t.duration_ms;
    const int64_t batch = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) {
            t.id = kw::store::newTaskID();
            store->RecordTask(t);
            store->RecordEvent(e);
        }
        // Reading waits for the writer: the batch is written before the next one starts.
        benchmark::DoNotOptimize(store->Recent(ctx, 1));
    }
    state.SetItemsProcessed(state.iterations() * batch);
    store->Close();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}
// The same 96,000 requests' records for every batch size: the cost grows with the file.
BENCHMARK(BM_ChatRecords)->Arg(8)->Iterations(12000)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ChatRecords)->Arg(32)->Iterations(3000)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ChatRecords)->Arg(128)->Iterations(750)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
