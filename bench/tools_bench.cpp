// The tool registry's own cost around a trivial tool, the calculator, prompt templates,
// and shell_exec of `true` next to a bare posix_spawn of the same shell command.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include "chain/template.h"
#include "tools/builtins.h"

extern char** environ;

namespace {

void BM_RegistryExecuteEcho(benchmark::State& state) {
    kw::tools::Registry reg;
    kw::tools::RegisterBuiltins(reg, nullptr);
    const nlohmann::json params = {{"text", "hello"}};
    kw::Ctx ctx = kw::Ctx::background();
    for (auto _ : state) benchmark::DoNotOptimize(reg.Execute(ctx, "echo", params));
}
BENCHMARK(BM_RegistryExecuteEcho);

// The tool function alone, so the registry's share shows as the difference.
void BM_EchoDirect(benchmark::State& state) {
    auto echo = kw::tools::echo_tool();
    const nlohmann::json params = {{"text", "hello"}};
    kw::Ctx ctx = kw::Ctx::background();
    for (auto _ : state) benchmark::DoNotOptimize(echo(ctx, params));
}
BENCHMARK(BM_EchoDirect);

void BM_Calculator(benchmark::State& state) {
    auto calc = kw::tools::calculator_tool();
    const nlohmann::json params = {{"expression", "12.5 * -3.25"}};
    kw::Ctx ctx = kw::Ctx::background();
    for (auto _ : state) benchmark::DoNotOptimize(calc(ctx, params));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Calculator);

// A 4 KiB prompt: literal paragraphs with the three variables, a condition and a pipeline.
std::string template_4k() {
    std::string t;
    while (t.size() < 4096)
        t += "You are a careful assistant. Read the question and answer it in plain words.\n"
             "Question: {{.Input}}\n{{if .Context}}Context:\n{{.Context}}\n{{else}}No context.\n{{end}}"
             "Earlier: {{.PriorOutput | printf \"%.80s\"}}\n\n";
    return t;
}

const kw::chain::TemplateVars& vars() {
    static const kw::chain::TemplateVars v = {
        {"Input", "How do chains pass answers on?"},
        {"PriorOutput", std::string(400, 'p')},
        {"Context", "Tool results from plan execution:\n- [calculator] Evaluate arithmetic: -37.5\n"}};
    return v;
}

void BM_TemplateParseAndRender4KiB(benchmark::State& state) {
    const std::string t = template_4k();
    for (auto _ : state) benchmark::DoNotOptimize(kw::chain::renderTemplate(t, vars()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_TemplateParseAndRender4KiB);

void BM_TemplateRender4KiB(benchmark::State& state) {
    auto t = kw::chain::Template::Parse("prompt", template_4k());
    for (auto _ : state) benchmark::DoNotOptimize(t->Execute(vars()));
}
BENCHMARK(BM_TemplateRender4KiB);

void BM_ShellExecTrue(benchmark::State& state) {
    auto shell = kw::tools::shell_exec_tool({});
    const nlohmann::json params = {{"command", "true"}};
    kw::Ctx ctx = kw::Ctx::background();
    for (auto _ : state) benchmark::DoNotOptimize(shell(ctx, params));
}
BENCHMARK(BM_ShellExecTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: posix_spawn of `sh -c true` and waitpid, nothing captured.
void BM_PosixSpawnShTrue(benchmark::State& state) {
    char sh[] = "/bin/sh", c[] = "-c", cmd[] = "true";
    char* argv[] = {sh, c, cmd, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_PosixSpawnShTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
