// The dispatcher's own cost per call, next to a bare libcurl request to the same fake
// model server, and how long a streamed piece takes from the server's write to the callback.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>

#include "dispatch/dispatcher.h"
#include "support/fake_model_server.h"

namespace {

kw::testing::FakeModelServer& server() {
    static kw::testing::FakeModelServer s;
    return s;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Baseline: one reused easy handle, no parsing of the answer.
void BM_BareCurlGenerate(benchmark::State& state) {
    CURL* h = curl_easy_init();
    std::string url = server().url() + "/api/generate";
    std::string body = R"({"model":"m","prompt":"hello","stream":false})";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    for (auto _ : state) curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
}
BENCHMARK(BM_BareCurlGenerate)->UseRealTime();

// The project's HTTP client alone, to tell its cost from the dispatcher's.
void BM_HttpClientGenerate(benchmark::State& state) {
    kw::net::HttpClient client;
    kw::net::ClientRequest req;
    req.method = "POST";
    req.url = server().url() + "/api/generate";
    req.headers.set("Content-Type", "application/json");
    req.body = R"({"model":"m","prompt":"hello","stream":false})";
    for (auto _ : state) benchmark::DoNotOptimize(client.send(kw::Ctx::background(), req));
}
BENCHMARK(BM_HttpClientGenerate)->UseRealTime();

void BM_DispatcherInvoke(benchmark::State& state) {
    kw::registry::Registry reg(std::chrono::seconds(3600));
    kw::registry::Node n;
    n.ID = "bench";
    n.Address = "127.0.0.1:" + std::to_string(server().port());
    n.Models = {"m"};
    reg.Register(n);
    kw::dispatch::Dispatcher dis(reg, kw::net::HttpClient(), {});
    for (auto _ : state) benchmark::DoNotOptimize(dis.InvokeRich(kw::Ctx::background(), "m", "hello"));
}
BENCHMARK(BM_DispatcherInvoke)->UseRealTime();

void BM_StreamPieceLatency(benchmark::State& state) {
    kw::testing::FakeScript script;
    script.stamp_chunks = true;
    script.chunks.assign(200, "x");
    script.chunk_delay = std::chrono::milliseconds(1);
    kw::testing::FakeModelServer streaming(script);
    kw::registry::Registry reg(std::chrono::seconds(3600));
    kw::registry::Node n;
    n.ID = "bench";
    n.Address = "127.0.0.1:" + std::to_string(streaming.port());
    reg.Register(n);
    kw::dispatch::Dispatcher dis(reg, kw::net::HttpClient(), {});
    std::vector<double> delays_us;
    for (auto _ : state) {
        (void)dis.InvokeStream(kw::Ctx::background(), "m", "hello", [&](const std::string& piece) {
            auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(kw::Clock::now().time_since_epoch()).count();
            delays_us.push_back(static_cast<double>(now - std::stoll(piece)) / 1000.0);
        });
    }
    std::sort(delays_us.begin(), delays_us.end());
    state.counters["median_us"] = delays_us[delays_us.size() / 2];
    state.counters["p99_us"] = delays_us[delays_us.size() * 99 / 100];
}
BENCHMARK(BM_StreamPieceLatency)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
