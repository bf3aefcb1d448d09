#include "cache/lru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kw::cache {
namespace {

using namespace std::chrono_literals;

// Polls `pred` until it holds or `limit` passes; the sweeper runs on its own schedule.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 2s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

TEST(ExpiringLruTest, EvictsLeastRecentlyUsed) {
    struct Case {
        const char* name;
        std::function<void(ExpiringLRU&)> touch;  // applied to the oldest entry before overflow
        const char* evicted;
    };
    const Case cases[] = {
        {"untouched", [](ExpiringLRU&) {}, "a"},
        {"read protects", [](ExpiringLRU& l) { EXPECT_EQ(l.Get("a"), "1"); }, "b"},
        {"rewrite protects", [](ExpiringLRU& l) { l.Set("a", "1'"); }, "b"},
        {"miss changes nothing", [](ExpiringLRU& l) { EXPECT_FALSE(l.Get("zz")); }, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpiringLRU lru(3, 1h);
        lru.Set("a", "1");
        lru.Set("b", "2");
        lru.Set("c", "3");
        c.touch(lru);
        lru.Set("d", "4");
        EXPECT_EQ(lru.Len(), 3u);
        for (const char* k : {"a", "b", "c", "d"}) {
            EXPECT_EQ(lru.Get(k).has_value(), std::string(k) != c.evicted) << k;
        }
    }
}

TEST(ExpiringLruTest, RewriteReplacesValueWithoutGrowing) {
    ExpiringLRU lru(2, 1h);
    lru.Set("a", "old");
    lru.Set("a", "new");
    EXPECT_EQ(lru.Len(), 1u);
    EXPECT_EQ(lru.Get("a"), "new");
}

TEST(ExpiringLruTest, LookupDropsExpiredEntry) {
    // No sweeper, so the lookup alone has to notice the lapse.
    ExpiringLRU lru(8, 100ms, false);
    lru.Set("a", "1");
    lru.Set("b", "2");
    EXPECT_EQ(lru.Get("a"), "1");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(lru.Len(), 2u);
    EXPECT_FALSE(lru.Get("a"));
    EXPECT_EQ(lru.Len(), 1u);
    EXPECT_EQ(lru.RemoveExpired(), 1u);
    EXPECT_EQ(lru.Len(), 0u);
}

TEST(ExpiringLruTest, RewriteRestartsLifetime) {
    ExpiringLRU lru(8, 500ms);
    lru.Set("a", "1");
    lru.Set("b", "2");
    std::this_thread::sleep_for(300ms);
    lru.Set("a", "1'");
    // 600 ms after the first writes: b has lapsed, a is 300 ms into its second life.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lru.Get("a"), "1'");
    EXPECT_FALSE(lru.Get("b"));
}

TEST(ExpiringLruTest, SweeperRemovesExpiredEntriesWithoutLookups) {
    ExpiringLRU lru(8, 100ms);
    lru.Set("a", "1");
    lru.Set("b", "2");
    EXPECT_EQ(lru.Len(), 2u);
    EXPECT_TRUE(eventually([&] { return lru.Len() == 0; }));
    // It goes back to sleep on an empty map and must wake for the next write.
    lru.Set("c", "3");
    EXPECT_TRUE(eventually([&] { return lru.Len() == 0; }));
}

TEST(ExpiringLruTest, ZeroLifetimeMeansNoExpiry) {
    ExpiringLRU lru(8, 0ns);
    lru.Set("a", "1");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lru.RemoveExpired(), 0u);
    EXPECT_EQ(lru.Get("a"), "1");
}

TEST(ExpiringLruTest, RemoveAndClear) {
    ExpiringLRU lru(8, 1h);
    lru.Set("a", "1");
    lru.Set("b", "2");
    EXPECT_TRUE(lru.Remove("a"));
    EXPECT_FALSE(lru.Remove("a"));
    EXPECT_FALSE(lru.Get("a"));
    lru.Clear();
    EXPECT_EQ(lru.Len(), 0u);
    // The orders are rebuilt from scratch after a clear.
    lru.Set("c", "3");
    EXPECT_EQ(lru.Get("c"), "3");
}

TEST(ExpiringLruTest, ConcurrentUseKeepsTheBound) {
    ExpiringLRU lru(64, 50ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&lru, t] {
            for (int i = 0; i < 5000; ++i) {
                const std::string k = std::to_string((i * 7 + t) % 200);
                if (i % 3 == 0) {
                    lru.Set(k, k);
                } else if (auto v = lru.Get(k)) {
                    EXPECT_EQ(*v, k);
                }
                if (i % 500 == 0) lru.RemoveExpired();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(lru.Len(), 64u);
}

}  // namespace
}  // namespace kw::cache
