// An MCP tool call through the client (its writer, the reader thread, the reply hand-over)
// next to the same call made by one thread that writes the request line and reads the
// answer line itself, both against the minimal stdio server. The difference is what the
// client's machinery adds to every tool call.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "mcpclient/client.h"

namespace {

using namespace std::chrono_literals;
using kw::Ctx;

const std::string kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hello"}}})"
    "\n";

void BM_McpCallSameThread(benchmark::State& state) {
    auto child = kw::process::Child::start(KW_MINIMAL_MCP_SERVER, {});
    if (!child) return state.SkipWithError(child.error().message().c_str());
    std::string pending;
    char buf[4096];
    for (auto _ : state) {
        if (!(*child)->write_all(Ctx::background(), kCall)) return state.SkipWithError("write failed");
        size_t end;
        while ((end = pending.find('\n')) == std::string::npos) {
            auto n = (*child)->read_out(buf, sizeof buf);
            if (!n || *n == 0) return state.SkipWithError("server ended");
            pending.append(buf, *n);
        }
        auto reply = nlohmann::json::parse(pending.substr(0, end));
        pending.erase(0, end + 1);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_McpCallSameThread)->UseRealTime();

void BM_McpCallClient(benchmark::State& state) {
    kw::mcpclient::Client client("minimal");
    if (auto st = client.Start(Ctx::background().with_timeout(10s), KW_MINIMAL_MCP_SERVER, {}); !st)
        return state.SkipWithError(st.error().message().c_str());
    const nlohmann::json args = {{"message", "hello"}};
    for (auto _ : state) {
        auto text = client.CallTool(Ctx::background(), "echo", args);
        if (!text || text->text != "Echo: hello") return state.SkipWithError("call failed");
    }
}
BENCHMARK(BM_McpCallClient)->UseRealTime();

}  // namespace
