// Compaction of a long conversation without the model: the summary comes from an
// in-process invoker and embeddings from the test server's hashed bag of words (768
// dimensions, like the usual embedding models), so only the compactor's own work counts.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "compact/compact.h"
#include "memory/embedder.h"
#include "support/fake_model_server.h"

namespace {

using kw::Ctx;
using kw::Result;
using kw::compact::Compactor;
using kw::compact::Message;
using kw::compact::Report;

class InstantInvoker : public kw::compact::Invoker {
public:
    Result<std::string> Invoke(const Ctx&, const std::string&, const std::string&) override {
        return std::string("They discussed the build, the failing test and the release date.");
    }
};

class BagOfWords : public kw::memory::Embedder {
public:
    Result<std::vector<float>> Embed(const Ctx&, const std::string& text) const override {
        return kw::testing::FakeModelServer::embed(text, 768);
    }
};

// Turns of 150 to 600 bytes, alternating user and assistant, after one system message.
std::vector<Message> conversation(size_t n, size_t offset = 0) {
    static const char* words[] = {"build", "test", "release", "cache", "module", "linker", "error", "fix",
                                  "branch", "merge", "review", "deploy", "config", "thread", "lock", "queue"};
    std::vector<Message> out;
    out.push_back({"system", "You are a helpful coding assistant."});
    for (size_t i = offset; i < offset + n; ++i) {
        std::string text = "turn " + std::to_string(i) + ":";
        size_t len = 150 + (i * 37) % 450;
        for (size_t w = i; text.size() < len; w = w * 31 + 7) text += std::string(" ") + words[w % 16];
        out.push_back({i % 2 ? "assistant" : "user", text});
    }
    return out;
}

// The same conversation again: summary and vectors come from the caches.
void BM_Compact500Repeated(benchmark::State& state) {
    InstantInvoker model;
    BagOfWords emb;
    Compactor c({}, &model, &emb);
    auto msgs = conversation(500);
    Report r;
    (void)c.Compact(Ctx::background(), msgs, "m", r);
    for (auto _ : state) benchmark::DoNotOptimize(c.Compact(Ctx::background(), msgs, "m", r));
    state.counters["kept"] = r.kept_messages;
    state.counters["tokens_in"] = r.original_tokens;
    state.counters["tokens_out"] = r.compacted_tokens;
}
BENCHMARK(BM_Compact500Repeated)->Unit(benchmark::kMillisecond);

// A conversation that grows by one turn per request: the older part changes every time
// (a new summary, asked of the instant model) and one new message is embedded.
void BM_Compact500Growing(benchmark::State& state) {
    InstantInvoker model;
    BagOfWords emb;
    Compactor c({}, &model, &emb);
    auto all = conversation(20000);
    auto first = std::vector<Message>(all.begin(), all.begin() + 501);
    Report r;
    (void)c.Compact(Ctx::background(), first, "m", r);
    size_t shift = 1;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Message> msgs;
        msgs.push_back(all[0]);
        size_t start = 1 + shift % 19000;
        msgs.insert(msgs.end(), all.begin() + static_cast<ptrdiff_t>(start), all.begin() + static_cast<ptrdiff_t>(start + 500));
        ++shift;
        state.ResumeTiming();
        benchmark::DoNotOptimize(c.Compact(Ctx::background(), msgs, "m", r));
    }
}
BENCHMARK(BM_Compact500Growing)->Unit(benchmark::kMillisecond);

// Every message new to the caches: 500 embeddings computed in process.
void BM_Compact500Cold(benchmark::State& state) {
    InstantInvoker model;
    BagOfWords emb;
    auto msgs = conversation(500);
    Report r;
    for (auto _ : state) {
        Compactor c({}, &model, &emb);
        benchmark::DoNotOptimize(c.Compact(Ctx::background(), msgs, "m", r));
    }
}
BENCHMARK(BM_Compact500Cold)->Unit(benchmark::kMillisecond);

}  // namespace
