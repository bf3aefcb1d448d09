#include "cache/cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/json_out.h"
#include "memory/embedder.h"
#include "support/recording_writer.h"

namespace kw::cache {
namespace {

using namespace std::chrono_literals;

// Embeds the texts it was given vectors for and fails on any other.
class FakeEmbedder : public memory::Embedder {
public:
    Result<std::vector<float>> Embed(const Ctx&, const std::string& text) const override {
        auto it = vectors.find(text);
        if (it == vectors.end()) return Error("embed: model \"nomic\" not found");
        return it->second;
    }
    std::map<std::string, std::vector<float>> vectors;
};

std::vector<float> oneHot(size_t i, size_t dim) {
    std::vector<float> v(dim, 0);
    v[i] = 1;
    return v;
}

class CacheTest : public ::testing::Test {
protected:
    Ctx ctx = Ctx::background();
    FakeEmbedder emb;
};

TEST(CacheKeyTest, HashesModelZeroBytePrompt) {
    EXPECT_EQ(key("llama3", "hello"), "ef7acb48bb97fbb5a29a2e4c2058271d3b31f8a37e82a408e26f5e49b2ed1770");
    EXPECT_EQ(key("", ""), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
    EXPECT_NE(key("ab", "c"), key("a", "bc"));
}

TEST(CacheCosineTest, Cases) {
    struct Case {
        std::vector<float> a, b;
        double want;
    };
    const Case cases[] = {
        {{1, 2}, {1, 2, 3}, 0},   {{}, {}, 0},          {{0, 0}, {1, 1}, 0},
        {{1, 2}, {2, 4}, 1},      {{1, 0}, {-1, 0}, -1}, {{3, 4}, {1, 0}, 0.6},
        {{1, 0}, {0, 1}, 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(cosine_similarity(c.a, c.b), c.want);
}

TEST_F(CacheTest, ExactEntriesAreKeptPerModel) {
    Cache c(kExactCapacity, 1h, true);
    c.Set("llama3", "hi", "from llama");
    EXPECT_FALSE(c.Get("qwen", "hi"));
    c.Set("qwen", "hi", "from qwen");
    EXPECT_EQ(c.Get("llama3", "hi"), "from llama");
    EXPECT_EQ(c.Get("qwen", "hi"), "from qwen");
    EXPECT_FALSE(c.Get("Llama3", "hi"));
    c.Set("llama3", "hi", "newer");
    EXPECT_EQ(c.Get("llama3", "hi"), "newer");
    EXPECT_EQ(c.Len(), 2u);
}

TEST_F(CacheTest, SemanticEntriesAreKeptPerModel) {
    Cache c(kExactCapacity, 1h, true);
    c.SetEmbedder(&emb, 0);
    emb.vectors = {{"hi", {1, 0}}, {"hello", {1, 0.01f}}};
    c.AddSemantic(ctx, "llama3", "hi", "from llama");
    EXPECT_FALSE(c.GetSemantic(ctx, "qwen", "hello"));
    EXPECT_EQ(c.GetSemantic(ctx, "llama3", "hello"), "from llama");
}

TEST_F(CacheTest, DisabledCacheMissesAndCountsNothing) {
    Cache c(kExactCapacity, 1h, false);
    c.SetEmbedder(&emb, 0);
    emb.vectors = {{"hi", {1, 0}}};
    c.Set("m", "hi", "answer");
    c.AddSemantic(ctx, "m", "hi", "answer");
    EXPECT_FALSE(c.Get("m", "hi"));
    EXPECT_FALSE(c.GetSemantic(ctx, "m", "hi"));
    auto s = c.Stats();
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.hits, 0u);
    EXPECT_EQ(s.misses, 0u);
    EXPECT_EQ(s.semantic_hits, 0u);
}

TEST_F(CacheTest, BothLayersExpire) {
    Cache c(kExactCapacity, 100ms, true);
    c.SetEmbedder(&emb, 0);
    emb.vectors = {{"hi", {1, 0}}};
    c.Set("m", "hi", "answer");
    c.AddSemantic(ctx, "m", "hi", "answer");
    EXPECT_EQ(c.Get("m", "hi"), "answer");
    EXPECT_EQ(c.GetSemantic(ctx, "m", "hi"), "answer");
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(c.Get("m", "hi"));
    EXPECT_FALSE(c.GetSemantic(ctx, "m", "hi"));
    auto s = c.Stats();
    EXPECT_EQ(s.hits, 2u);
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(s.semantic_hits, 1u);
}

TEST_F(CacheTest, FullExactLayerEvictsLeastRecentlyUsed) {
    Cache c(kExactCapacity, 1h, true);
    for (size_t i = 0; i < kExactCapacity; ++i) c.Set("m", std::to_string(i), "a");
    ASSERT_TRUE(c.Get("m", "0"));
    c.Set("m", "new", "a");
    EXPECT_EQ(c.Len(), kExactCapacity);
    EXPECT_TRUE(c.Get("m", "0"));
    EXPECT_FALSE(c.Get("m", "1"));
}

TEST_F(CacheTest, FullSemanticLayerDropsOldest) {
    Cache c(kExactCapacity, 1h, true);
    c.SetEmbedder(&emb, 0);
    const size_t n = kSemanticCapacity + 1;
    for (size_t i = 0; i < n; ++i) emb.vectors["p" + std::to_string(i)] = oneHot(i, n);
    for (size_t i = 0; i < n; ++i) c.AddSemantic(ctx, "m", "p" + std::to_string(i), "a" + std::to_string(i));
    EXPECT_FALSE(c.GetSemantic(ctx, "m", "p0"));
    EXPECT_EQ(c.GetSemantic(ctx, "m", "p1"), "a1");
    EXPECT_EQ(c.GetSemantic(ctx, "m", "p512"), "a512");
}

TEST_F(CacheTest, SemanticLookupPicksTheClosestOldestFirst) {
    struct Case {
        const char* name;
        std::vector<float> older, newer, query;
        double threshold;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"tie goes to the older", {1, 0}, {1, 0}, {1, 0}, 0, "older"},
        {"newer is closer", {1, 0.3f}, {1, 0.1f}, {1, 0}, 0, "newer"},
        {"older is closer", {1, 0.1f}, {1, 0.3f}, {1, 0}, 0, "older"},
        {"best below threshold", {1, 1}, {0, 1}, {1, 0}, 0, std::nullopt},
        {"threshold is inclusive", {3, 4}, {0, 1}, {1, 0}, 0.6, "older"},
        {"other lengths never match", {1, 0, 0}, {1, 0, 0}, {1, 0}, 0.1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cache cache(kExactCapacity, 1h, true);
        cache.SetEmbedder(&emb, c.threshold);
        emb.vectors = {{"older", c.older}, {"newer", c.newer}, {"query", c.query}};
        cache.AddSemantic(ctx, "m", "older", "older");
        cache.AddSemantic(ctx, "m", "newer", "newer");
        EXPECT_EQ(cache.GetSemantic(ctx, "m", "query"), c.want);
        EXPECT_EQ(cache.Stats().semantic_hits, c.want ? 1u : 0u);
    }
}

TEST_F(CacheTest, ThresholdDefaultsWhenNotPositive) {
    const std::pair<double, double> cases[] = {{0, 0.92}, {-1, 0.92}, {0.5, 0.5}, {0.99, 0.99}};
    for (const auto& [given, want] : cases) {
        Cache c(kExactCapacity, 1h, true);
        c.SetEmbedder(&emb, given);
        EXPECT_EQ(c.Threshold(), want) << given;
    }
}

TEST_F(CacheTest, ClearEmptiesOnlyTheExactLayer) {
    Cache c(kExactCapacity, 1h, true);
    c.SetEmbedder(&emb, 0);
    emb.vectors = {{"hi", {1, 0}}};
    c.Set("m", "hi", "answer");
    c.Set("m", "other", "answer");
    c.AddSemantic(ctx, "m", "hi", "answer");
    EXPECT_TRUE(c.Get("m", "hi"));
    EXPECT_FALSE(c.Get("m", "nope"));
    c.Clear();
    auto s = c.Stats();
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.misses, 1u);
    EXPECT_FALSE(c.Get("m", "hi"));
    EXPECT_EQ(c.GetSemantic(ctx, "m", "hi"), "answer");
}

TEST_F(CacheTest, FailingEmbedderIsASilentMiss) {
    FakeEmbedder failing;
    Cache c(kExactCapacity, 1h, true);
    c.SetEmbedder(&failing, 0);
    c.AddSemantic(ctx, "m", "hi", "answer");
    EXPECT_FALSE(c.GetSemantic(ctx, "m", "hi"));
    c.Set("m", "hi", "answer");
    EXPECT_EQ(c.Get("m", "hi"), "answer");
    auto s = c.Stats();
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.misses, 0u);
    EXPECT_EQ(s.semantic_hits, 0u);
    EXPECT_TRUE(s.semantic_enabled);
}

TEST_F(CacheTest, StatsJson) {
    Cache fresh(kExactCapacity, 1h, true);
    EXPECT_EQ(json::encode(to_json(fresh.Stats())),
              "{\"size\":0,\"hits\":0,\"misses\":0,\"hit_rate\":0,\"semantic_hits\":0,\"semantic_enabled\":false}\n");

    Cache c(kExactCapacity, 1h, true);
    c.SetEmbedder(&emb, 0);
    emb.vectors = {{"hi", {1, 0}}};
    c.Set("m", "hi", "answer");
    c.AddSemantic(ctx, "m", "hi", "answer");
    c.Get("m", "hi");
    c.GetSemantic(ctx, "m", "hi");
    for (int i = 0; i < 6; ++i) c.Get("m", "nope");
    EXPECT_EQ(json::encode(to_json(c.Stats())),
              "{\"size\":1,\"hits\":2,\"misses\":6,\"hit_rate\":0.25,\"semantic_hits\":1,\"semantic_enabled\":true}\n");
}

TEST_F(CacheTest, ConcurrentUseCountsEveryLookup) {
    Cache c(64, 1h, true);
    c.SetEmbedder(&emb, 0);
    for (int i = 0; i < 16; ++i) emb.vectors["p" + std::to_string(i)] = oneHot(i, 16);
    constexpr int kThreads = 4, kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string p = "p" + std::to_string((i + t) % 16);
                if (!c.Get("m", p)) {
                    c.Set("m", p, p);
                    c.AddSemantic(ctx, "m", p, p);
                }
                if (auto v = c.GetSemantic(ctx, "m", p)) {
                    EXPECT_EQ(*v, p);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    auto s = c.Stats();
    // Exact lookups are counted once each; a semantic lookup may lose the race with the
    // insertion of its own entry, so it only bounds the semantic count.
    EXPECT_EQ(s.hits - s.semantic_hits + s.misses, uint64_t{kThreads * kRounds});
    EXPECT_LE(s.semantic_hits, uint64_t{kThreads * kRounds});
    EXPECT_GT(s.semantic_hits, 0u);
}

// The three endpoints, driven through the handler set with a recording writer.
using kw::testing::RecordingWriter;

using HandlerFn = void (api::Handlers::*)(net::Request&, net::ResponseWriter&);

RecordingWriter call(api::Handlers& h, HandlerFn fn) {
    net::Request r;
    RecordingWriter w;
    (h.*fn)(r, w);
    return w;
}

TEST(CacheHandlersTest, AnswersWithoutACache) {
    api::Handlers h(api::ServerOptions{});
    for (HandlerFn fn : {&api::Handlers::GetCacheStats, &api::Handlers::ClearCache, &api::Handlers::CleanupCache}) {
        auto w = call(h, fn);
        EXPECT_EQ(w.status, 503);
        EXPECT_EQ(w.body, "cache unavailable\n");
    }
}

TEST(CacheHandlersTest, StatsClearAndCleanup) {
    Cache c(kExactCapacity, 1h, true);
    api::ServerOptions opts;
    opts.cache = &c;
    api::Handlers h(opts);
    c.Set("m", "a", "x");
    c.Set("m", "b", "y");
    c.Get("m", "a");
    c.Get("m", "z");

    const std::pair<HandlerFn, const char*> steps[] = {
        {&api::Handlers::GetCacheStats,
         "{\"size\":2,\"hits\":1,\"misses\":1,\"hit_rate\":0.5,\"semantic_hits\":0,\"semantic_enabled\":false}\n"},
        {&api::Handlers::CleanupCache, "{\"removed\":0,\"size\":2,\"status\":\"ok\"}\n"},
        {&api::Handlers::ClearCache, "{\"status\":\"cleared\"}\n"},
        {&api::Handlers::GetCacheStats,
         "{\"size\":0,\"hits\":1,\"misses\":1,\"hit_rate\":0.5,\"semantic_hits\":0,\"semantic_enabled\":false}\n"},
        {&api::Handlers::CleanupCache, "{\"removed\":0,\"size\":0,\"status\":\"ok\"}\n"},
    };
    for (const auto& [fn, want] : steps) {
        auto w = call(h, fn);
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(w.body, want);
    }
}

}  // namespace
}  // namespace kw::cache
