// grep_workspace next to the workspace search it runs on, over a generated tree of 20,000
// source files (200 folders of 100 files, 40 lines each). The pattern matches fewer lines
// than the tool's limit of 50, so both walk and read the whole tree; the ratio of the two
// times is the tool's own cost (parameters, the glob, the output text).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/fsutil.h"
#include "support/child_process.h"
#include "tools/builtins.h"
#include "workspace/fs.h"

namespace {

constexpr const char* kPattern = "needle_[0-9]+";

struct Tree {
    kw::testing::TempDir dir;
    std::unique_ptr<kw::workspace::FS> fs;
    kw::tools::Registry reg;

    Tree() {
        for (int d = 0; d < 200; ++d) {
            for (int f = 0; f < 100; ++f) {
                std::string text;
                for (int l = 0; l < 40; ++l)
                    text += "func handler_" + std::to_string(l) + "(ctx context.Context, req *Request) error { return nil }\n";
                if ((d * 100 + f) % 997 == 0) text += "// needle_" + std::to_string(d) + "\n";
                dir.write("pkg" + std::to_string(d) + "/file" + std::to_string(f) + (f % 2 ? ".go" : ".ts"), text);
            }
        }
        fs = std::move(*kw::workspace::FS::NewFS({dir.path(), 0, {}}));
        kw::tools::RegisterWorkspaceTools(reg, fs.get());
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

void BM_GrepWorkspaceTool(benchmark::State& state) {
    Tree& t = tree();
    const nlohmann::json params = {{"pattern", kPattern}};
    for (auto _ : state) benchmark::DoNotOptimize(t.reg.Execute(kw::Ctx::background(), "grep_workspace", params));
}
BENCHMARK(BM_GrepWorkspaceTool)->Unit(benchmark::kMillisecond);

void BM_GrepWorkspaceSearch(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) benchmark::DoNotOptimize(t.fs->SearchFiles(kPattern, true, nullptr, 50));
}
BENCHMARK(BM_GrepWorkspaceSearch)->Unit(benchmark::kMillisecond);

void BM_GrepWorkspaceToolGlob(benchmark::State& state) {
    Tree& t = tree();
    const nlohmann::json params = {{"pattern", kPattern}, {"glob", "*.go"}};
    for (auto _ : state) benchmark::DoNotOptimize(t.reg.Execute(kw::Ctx::background(), "grep_workspace", params));
}
BENCHMARK(BM_GrepWorkspaceToolGlob)->Unit(benchmark::kMillisecond);

void BM_GrepWorkspaceSearchGlob(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) benchmark::DoNotOptimize(t.fs->Search(kPattern, "*.go", "", true, 50));
}
BENCHMARK(BM_GrepWorkspaceSearchGlob)->Unit(benchmark::kMillisecond);

// A glob that is an expression rather than an ending ("pkg1*/*.go" crosses folders).
void BM_GrepWorkspaceToolRegexGlob(benchmark::State& state) {
    Tree& t = tree();
    const nlohmann::json params = {{"pattern", kPattern}, {"glob", "pkg1*/*.go"}};
    for (auto _ : state) benchmark::DoNotOptimize(t.reg.Execute(kw::Ctx::background(), "grep_workspace", params));
}
BENCHMARK(BM_GrepWorkspaceToolRegexGlob)->Unit(benchmark::kMillisecond);

}  // namespace
