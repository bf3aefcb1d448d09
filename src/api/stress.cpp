// The load test: many small prompts at one node or at the execution pool, a bounded number
// in flight, and latency statistics over the ones that succeeded.

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "api/server.h"
#include "base/json_in.h"
#include "base/parallel.h"
#include "dispatch/dispatcher.h"
#include "dispatch/pool.h"

namespace kw::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kStressDeadline = 5min;
constexpr int kMaxCount = 1000;
constexpr int kMaxConcurrency = 64;
constexpr int kMaxTokens = 100;

struct StressRequest {
    std::string node;
    std::string provider;
    std::string model;
    int count = 0;
    int concurrency = 0;
    int tokens = 0;
};

struct PromptOutcome {
    double ms = 0;
    bool ok = false;
};

// `words` random words of 3 to 7 letters and digits, separated by single blanks.
std::string random_prompt(int words) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> length(3, 7);
    std::uniform_int_distribution<size_t> letter(0, kAlphabet.size() - 1);
    std::string out;
    for (int i = 0; i < words; ++i) {
        if (i > 0) out.push_back(' ');
        for (int n = length(rng); n > 0; --n) out.push_back(kAlphabet[letter(rng)]);
    }
    return out;
}

// The element at n·p/100 of the sorted list, or the last one past the end.
double percentile(const std::vector<double>& sorted, size_t p) {
    size_t i = sorted.size() * p / 100;
    return i < sorted.size() ? sorted[i] : sorted.back();
}

}  // namespace

void Handlers::RunStress(net::Request& r, net::ResponseWriter& w) {
    auto doc = json::parse_json_body(r.body);
    if (!doc) return net::reply_error(w, doc.error().message(), 400);
    StressRequest req;
    json::ObjectDecoder d(*doc, "api.stressRequest");
    d.field("node", &req.node).field("provider", &req.provider).field("model", &req.model).field("count", &req.count)
        .field("concurrency", &req.concurrency).field("tokens", &req.tokens);
    if (!d.status()) return net::reply_error(w, d.status().error().message(), 400);
    if (req.model.empty()) req.model = "llama3";
    req.count = req.count < 1 ? 20 : std::min(req.count, kMaxCount);
    req.concurrency = req.concurrency < 1 ? 4 : std::min(req.concurrency, kMaxConcurrency);
    req.tokens = req.tokens < 1 ? 10 : std::min(req.tokens, kMaxTokens);
    const std::string target = !req.node.empty() ? req.node : "pool:" + (req.provider.empty() ? "default" : req.provider);

    // The request's context ends when the client hangs up: prompts in flight are cancelled
    // with it and no further ones start.
    const Ctx ctx = r.ctx.with_timeout(kStressDeadline);
    std::vector<PromptOutcome> outcomes(static_cast<size_t>(req.count));
    const auto started = Clock::now();
    parallel_for(outcomes.size(), static_cast<size_t>(req.concurrency), [&](size_t i) {
        if (ctx.done()) return;  // counted as failed
        const std::string prompt = random_prompt(req.tokens);
        const auto t0 = Clock::now();
        bool ok = false;
        if (!req.node.empty()) {
            ok = dis && dis->InvokeNodeByID(ctx, req.node, req.model, prompt).ok();
        } else {
            ok = pool && pool->Execute(ctx, req.model, prompt, req.provider).ok();
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        outcomes[i] = {static_cast<double>(us) / 1000.0, ok};
    });
    const auto elapsed = Clock::now() - started;
    const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

    std::vector<double> times;
    for (const auto& o : outcomes)
        if (o.ok) times.push_back(o.ms);
    std::sort(times.begin(), times.end());
    const int ok = static_cast<int>(times.size());

    std::map<std::string, json::Value> body = {
        {"ok", ok},           {"fail", req.count - ok},       {"total_ms", total_ms}, {"target", target},
        {"count", req.count}, {"concurrency", req.concurrency}, {"tokens", req.tokens}, {"model", req.model},
    };
    double rps = 0, p95 = 0;
    if (!times.empty()) {
        double sum = 0;
        for (double t : times) sum += t;
        p95 = percentile(times, 95);
        body["min_ms"] = times.front();
        body["max_ms"] = times.back();
        body["avg_ms"] = sum / static_cast<double>(times.size());
        body["p50_ms"] = percentile(times, 50);
        body["p95_ms"] = p95;
        body["p99_ms"] = percentile(times, 99);
        if (total_ms > 0) {
            rps = ok / std::chrono::duration<double>(elapsed).count();
            body["rps"] = rps;
        }
    }
    if (bus) {
        bus->Record({.kind = "stress",
                     .label = fmt::format("Stress {}×{} → {}", req.count, req.concurrency, target),
                     .detail = fmt::format("ok={} fail={} rps={:.1f} p95={:.0f}ms", ok, req.count - ok, rps, p95)});
    }
    writeJSON(w, 200, json::sorted_object(body));
}

}  // namespace kw::api
