// The response cache; see cache.h.
#include "cache/cache.h"

#include <cmath>

#include "base/ids.h"
#include "memory/embedder.h"

namespace kw::cache {

// Answers are held in two layers that do not call each other: Get and Set use a hashed key in an
// LRU store with its own lock, while GetSemantic and AddSemantic scan and extend a list of
// embeddings under semMu_. A caller that wants both layers has to use both pairs. The layers share
// the enabled flag, the lifetime and the hit counter.
json::Value to_json(const CacheStats& s) {
    json::Value v = json::Value::object();
    v["size"] = s.size;
    v["hits"] = s.hits;
    v["misses"] = s.misses;
    v["hit_rate"] = s.hit_rate;
    v["semantic_hits"] = s.semantic_hits;
    v["semantic_enabled"] = s.semantic_enabled;
    return v;
}

std::string key(const std::string& model, const std::string& prompt) {
    std::string data;
    data.reserve(model.size() + 1 + prompt.size());
    data += model;
    data += '\0';
    data += prompt;
    return sha256_hex(data);
}

// For example, (3, 4) and (4, 3) give 24 / (5 * 5) = 0.96, which passes the default threshold of
// 0.92.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double x = a[i], y = b[i];
        dot += x * y;
        na += x * x;
        nb += y * y;
    }
    const double denom = std::sqrt(na) * std::sqrt(nb);
    if (denom == 0) return 0;
    return dot / denom;
}

Cache::Cache(size_t capacity, std::chrono::nanoseconds ttl, bool enabled)
    : enabled_(enabled), ttl_(std::chrono::duration_cast<Clock::duration>(ttl)), store_(capacity, ttl) {}

// These fields are written without a lock, though lookups read them. The embedder is not owned and
// must outlive its use here.
void Cache::SetEmbedder(const memory::Embedder* embedder, double threshold, size_t semantic_capacity) {
    embedder_ = embedder;
    simThresh_ = threshold > 0 ? threshold : kDefaultThreshold;
    semMax_ = semantic_capacity;
}

std::optional<std::string> Cache::Get(const std::string& model, const std::string& prompt) {
    if (!enabled_) return std::nullopt;
    // An entry found expired comes back empty, so it counts as a miss.
    auto v = store_.Get(key(model, prompt));
    if (v) {
        hits_.fetch_add(1, std::memory_order_relaxed);
    } else {
        misses_.fetch_add(1, std::memory_order_relaxed);
    }
    return v;
}

void Cache::Set(const std::string& model, const std::string& prompt, const std::string& answer) {
    if (!enabled_) return;
    store_.Set(key(model, prompt), answer);
}

std::optional<std::string> Cache::GetSemantic(const Ctx& ctx, const std::string& model, const std::string& prompt) {
    if (!enabled_ || embedder_ == nullptr) return std::nullopt;
    // The embedding is a model call and may take long; the list is locked only for the scan.
    auto emb = embedder_->Embed(ctx, prompt);
    if (!emb.ok()) return std::nullopt;

    std::lock_guard lock(semMu_);
    const auto now = Clock::now();
    const semEntry* best = nullptr;
    double bestSim = 0;
    for (const auto& e : sem_) {
        if (e.model != model) continue;
        // With no positive lifetime, the stored expiry is meaningless and must be ignored.
        if (ttl_ > Clock::duration::zero() && now >= e.expires) continue;
        // Strictly greater, so among equally close entries the oldest answers.
        const double sim = cosine_similarity(*emb, e.emb);
        if (sim > bestSim) {
            bestSim = sim;
            best = &e;
        }
    }
    // A failed semantic lookup adds no miss; only Get counts those.
    if (best == nullptr || bestSim < simThresh_) return std::nullopt;
    hits_.fetch_add(1, std::memory_order_relaxed);
    semHits_.fetch_add(1, std::memory_order_relaxed);
    // The answer is copied out while semMu_ is still held; afterwards another thread could evict
    // the entry that best points to.
    return best->response;
}

void Cache::AddSemantic(const Ctx& ctx, const std::string& model, const std::string& prompt,
                        const std::string& answer) {
    if (!enabled_ || embedder_ == nullptr) return;
    auto emb = embedder_->Embed(ctx, prompt);
    if (!emb.ok()) return;
    semEntry entry{model, std::move(*emb), answer, Clock::now() + ttl_};

    // Locking only after embedding keeps a slow model call from blocking other lookups. A semMax_
    // of zero leaves the list unbounded.
    std::lock_guard lock(semMu_);
    // Expired entries are not hunted down; they leave when pushed out from the front.
    if (semMax_ > 0 && sem_.size() >= semMax_) sem_.pop_front();
    sem_.push_back(std::move(entry));
}

CacheStats Cache::Stats() const {
    CacheStats s;
    s.size = store_.Len();
    s.hits = hits_.load(std::memory_order_relaxed);
    s.misses = misses_.load(std::memory_order_relaxed);
    // Hits include semantic ones; 3 hits and 1 miss give 0.75, and the guard avoids 0 / 0 before
    // the first lookup.
    if (s.hits + s.misses > 0) s.hit_rate = static_cast<double>(s.hits) / static_cast<double>(s.hits + s.misses);
    s.semantic_hits = semHits_.load(std::memory_order_relaxed);
    s.semantic_enabled = embedder_ != nullptr;
    return s;
}

// Semantic entries are untouched by this.
size_t Cache::CleanupExpired() { return store_.RemoveExpired(); }

void Cache::Clear() { store_.Clear(); }

// May count expired entries that have not been removed yet.
size_t Cache::Len() const { return store_.Len(); }

}  // namespace kw::cache
