#pragma once
// The response cache: answers a repeated question without calling a model. The exact layer
// is keyed by model and prompt; the optional semantic layer finds an earlier answer to a
// prompt of nearly the same meaning by comparing embeddings.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/json_out.h"
#include "cache/lru.h"

namespace kw::memory {
class Embedder;
}

namespace kw::cache {

inline constexpr size_t kExactCapacity = 4096;
inline constexpr size_t kSemanticCapacity = 512;
inline constexpr double kDefaultThreshold = 0.92;

struct CacheStats {
    size_t size = 0;  // entries held by the exact layer
    uint64_t hits = 0;
    uint64_t misses = 0;
    double hit_rate = 0;
    uint64_t semantic_hits = 0;
    bool semantic_enabled = false;
};

json::Value to_json(const CacheStats& s);

// Lower-case hex SHA-256 of model, a zero byte and prompt; the zero byte keeps
// ("ab", "c") and ("a", "bc") apart.
std::string key(const std::string& model, const std::string& prompt);

// Cosine similarity computed in doubles; 0 for vectors of different or zero length, and
// when either norm is 0.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

class Cache {
public:
    // `ttl` is the lifetime of entries in both layers; zero or less keeps them until evicted.
    Cache(size_t capacity, std::chrono::nanoseconds ttl, bool enabled);

    // Switches the semantic layer on. Call once, before the cache is shared. A threshold of
    // zero or less selects 0.92.
    void SetEmbedder(const memory::Embedder* embedder, double threshold,
                     size_t semantic_capacity = kSemanticCapacity);

    std::optional<std::string> Get(const std::string& model, const std::string& prompt);
    void Set(const std::string& model, const std::string& prompt, const std::string& answer);

    // May call the embedder; nothing is counted when the cache is off, has no embedder or
    // the embedding fails.
    std::optional<std::string> GetSemantic(const Ctx& ctx, const std::string& model, const std::string& prompt);
    void AddSemantic(const Ctx& ctx, const std::string& model, const std::string& prompt, const std::string& answer);

    CacheStats Stats() const;
    // Removes the exact-layer entries whose lifetime has passed; returns how many went.
    size_t CleanupExpired();
    // Empties the exact layer; counters and semantic entries stay.
    void Clear();
    size_t Len() const;
    double Threshold() const { return simThresh_; }
    bool Enabled() const { return enabled_; }

private:
    struct semEntry {
        std::string model;
        std::vector<float> emb;
        std::string response;
        Clock::time_point expires;
    };

    const bool enabled_;
    const Clock::duration ttl_;
    ExpiringLRU store_;
    std::atomic<uint64_t> hits_{0};
    std::atomic<uint64_t> misses_{0};
    std::atomic<uint64_t> semHits_{0};

    const memory::Embedder* embedder_ = nullptr;
    double simThresh_ = kDefaultThreshold;
    size_t semMax_ = kSemanticCapacity;
    std::mutex semMu_;
    std::list<semEntry> sem_;  // oldest first
};

}  // namespace kw::cache
