// The IDE session store on a real database file: full-text search over 10,000 sessions of
// 20 messages each (one workspace, the worst case for the root filter), and saving a
// 200-message session, all new or grown by one turn. Both report their median and 99th
// percentile per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "session/store.h"
#include "store/store.h"

namespace {

using kw::session::Message;

std::string temp_db() {
    char tmpl[] = "/tmp/kw-bench-XXXXXX";
    return std::string(mkdtemp(tmpl)) + "/bench.db";
}

// Word-like tokens with a Zipf-like spread, so some words occur in thousands of messages
// and most in a few.
struct Corpus {
    std::vector<std::string> vocab;
    std::mt19937 rng{7};
    std::discrete_distribution<size_t> pick;

    Corpus() {
        const char* syl[] = {"ka", "lo", "mi", "ter", "pra", "zu", "ven", "dor", "sil", "qua", "nex", "bo"};
        for (size_t i = 0; i < 20000; ++i) {
            std::string w;
            for (size_t n = i + 1; n > 0; n /= 12) w += syl[n % 12];
            vocab.push_back(w);
        }
        std::vector<double> weights;
        for (size_t i = 0; i < vocab.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
        pick = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    }
    std::string message(size_t words) {
        std::string s = "<p>";
        for (size_t i = 0; i < words; ++i) s += vocab[pick(rng)] + (i % 9 == 8 ? "</p><p>" : " ");
        return s + "</p>";
    }
};

struct Fixture {
    std::string path = temp_db();
    std::unique_ptr<kw::store::Store> db = std::move(*kw::store::Store::Open(path));
    std::unique_ptr<kw::session::Store> sessions;
    Corpus corpus;

    Fixture() {
        kw::Ctx ctx = kw::Ctx::background();
        sessions = std::move(*kw::session::Store::New(ctx, *db));
        for (int s = 0; s < 10000; ++s) {
            std::string id = "sess_" + std::to_string(s);
            (void)sessions->Create(ctx, {.id = id, .workspace_root = "/work/project", .title = "chat " + id});
            std::vector<Message> msgs;
            for (int m = 0; m < 20; ++m) msgs.push_back({.role = m % 2 ? "bot" : "user", .html = corpus.message(30)});
            (void)sessions->ReplaceMessages(ctx, id, msgs);
        }
    }
    ~Fixture() {
        db->Close();
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Queries by how common their words are: rank 0 is the commonest word.
void BM_SessionSearch(benchmark::State& state) {
    auto& f = fixture();
    kw::Ctx ctx = kw::Ctx::background();
    const auto& v = f.corpus.vocab;
    std::vector<std::string> queries;
    switch (state.range(0)) {
        case 0: queries = {v[3000], v[5000], v[8000], v[12000]}; break;            // rare words
        case 1: queries = {v[100], v[300], v[500], v[900]}; break;                 // common words
        case 2: queries = {v[0], v[1], v[2], v[5]}; break;                         // in most messages
        case 3: queries = {v[10] + " " + v[200], v[50] + " \"" + v[400], v[7] + " NEAR(" + v[30] + ")"}; break;
    }
    std::vector<double> ms;
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto r = f.sessions->Search(ctx, "/work/project", queries[i++ % queries.size()], 20);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (r) hits += r->size();
    }
    report_percentiles(state, ms);
    state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(std::max<size_t>(1, ms.size()));
}
BENCHMARK(BM_SessionSearch)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// Saving a 200-message session: Arg 0 writes 200 new messages each time (a chat opened
// elsewhere, the worst case); Arg 1 saves the same chat with a new last turn each time, which
// is what the client does after every answer.
void BM_SessionSave200(benchmark::State& state) {
    auto& f = fixture();
    kw::Ctx ctx = kw::Ctx::background();
    const bool growing = state.range(0) == 1;
    const std::string id = growing ? "bench-save-growing" : "bench-save";
    (void)f.sessions->Create(ctx, {.id = id, .workspace_root = "/work/project"});
    std::vector<Message> msgs;
    for (int m = 0; m < 200; ++m) msgs.push_back({.role = m % 2 ? "bot" : "user", .html = f.corpus.message(60)});
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        if (growing) msgs.back().html = f.corpus.message(60);
        else
            for (auto& m : msgs) m.html = f.corpus.message(60);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(f.sessions->ReplaceMessages(ctx, id, msgs));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    report_percentiles(state, ms);
}
BENCHMARK(BM_SessionSave200)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
