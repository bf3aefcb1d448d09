// Workspace search and listing over a large real tree: the system headers by default, or
// the folder named by KW_BENCH_TREE. Every operation used is read-only, so the tree is
// searched in place. bench/workspace_search.sh runs ripgrep on the same tree next to it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "workspace/fs.h"

namespace {

using kw::workspace::Config;
using kw::workspace::FS;

constexpr int kNoLimit = 1 << 30;

FS& tree() {
    static std::unique_ptr<FS> fs = [] {
        const char* env = std::getenv("KW_BENCH_TREE");
        Config cfg;
        cfg.root = env && *env ? env : "/usr/include";
        auto made = FS::NewFS(cfg);
        if (!made) {
            std::fprintf(stderr, "workspace bench: %s\n", made.error().message().c_str());
            std::exit(1);
        }
        return std::move(*made);
    }();
    return *fs;
}

void search(benchmark::State& state, const char* pattern, bool case_sensitive) {
    FS& fs = tree();
    size_t matches = 0;
    for (auto _ : state) {
        auto r = fs.Search(pattern, "", "", case_sensitive, kNoLimit);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
        matches = r->size();
        benchmark::DoNotOptimize(r->data());
    }
    state.counters["found"] = static_cast<double>(matches);
}

void BM_WorkspaceSearchLiteral(benchmark::State& s) { search(s, "PTHREAD_MUTEX_INITIALIZER", true); }
void BM_WorkspaceSearchLiteralIgnoreCase(benchmark::State& s) { search(s, "pthread_mutex_initializer", false); }
void BM_WorkspaceSearchRegex(benchmark::State& s) { search(s, "\\bstd::[a-z_]+_ptr<", true); }
void BM_WorkspaceSearchRegexIgnoreCase(benchmark::State& s) { search(s, "mutex_[a-z]+_lock", false); }
void BM_WorkspaceSearchRegexNoLiteral(benchmark::State& s) { search(s, "[A-Z]{4}_[0-9]{4}_[A-Z]{4}", true); }

void BM_WorkspaceListFiles(benchmark::State& state) {
    FS& fs = tree();
    size_t files = 0;
    for (auto _ : state) {
        auto r = fs.ListFiles(kNoLimit);
        files = r ? r->size() : 0;
        benchmark::DoNotOptimize(files);
    }
    state.counters["found"] = static_cast<double>(files);
}

BENCHMARK(BM_WorkspaceSearchLiteral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceSearchLiteralIgnoreCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceSearchRegex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceSearchRegexIgnoreCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceSearchRegexNoLiteral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceListFiles)->Unit(benchmark::kMillisecond);

}  // namespace
