// Git status through the project's runner and parser, next to running git directly with
// the same arguments, on a repository of 10,000 files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "gitutil/repo.h"

namespace {

const std::string& repo_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kw-git-bench-XXXXXX";
        std::string d = mkdtemp(tmpl);
        auto git = [&](std::vector<std::string> args) { (void)kw::process::run(kw::Ctx::background(), "git", args, {.dir = d}); };
        git({"init", "-q"});
        git({"config", "user.email", "bench@example.test"});
        git({"config", "user.name", "Bench"});
        for (int i = 0; i < 10000; ++i) {
            std::filesystem::create_directories(d + "/d" + std::to_string(i / 100));
            std::ofstream(d + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt") << "line " << i << "\n";
        }
        git({"add", "-A"});
        git({"commit", "-q", "-m", "files"});
        for (int i = 0; i < 10000; i += 100)  // a few changes for status to report
            std::ofstream(d + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt") << "changed\n";
        return d;
    }();
    return dir;
}

void BM_GitStatusDirect(benchmark::State& state) {
    const auto& dir = repo_dir();
    for (auto _ : state)
        benchmark::DoNotOptimize(kw::process::run(kw::Ctx::background(), "git",
                                                  {"status", "--porcelain=v2", "--branch"}, {.dir = dir}));
}
BENCHMARK(BM_GitStatusDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusRepo(benchmark::State& state) {
    auto repo = kw::gitutil::Repo::Open(repo_dir());
    for (auto _ : state) benchmark::DoNotOptimize(repo.Status(kw::Ctx::background()));
}
BENCHMARK(BM_GitStatusRepo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
