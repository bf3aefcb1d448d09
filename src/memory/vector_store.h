#pragma once
// The vector memory: short texts with their embedding vectors, kept in memory, searched by
// cosine similarity and mirrored to one JSON file (<dir>/vectors.json).
//
// Vectors are stored unit length, so a score is a plain dot product. They live in large
// append-only float blocks in insertion order, so a search is one sequential pass over
// memory and a save can read them without holding any lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json_out.h"
#include "memory/embedder.h"
#include "net/http_client.h"

namespace kw::memory {

inline constexpr const char* kDefaultOllamaURL = "http://127.0.0.1:11434";
inline constexpr const char* kEmbeddingModel = "nomic-embed-text";

struct SearchResult {
    std::string text;
    double score = 0;  // cosine similarity
    nlohmann::json metadata;  // an object, or null

    // {"text", "score", "metadata"}, metadata left out when empty.
    json::Value to_json() const;
};

// One text of a bulk addition.
struct BatchItem {
    std::string text;
    nlohmann::json metadata;  // an object, or null
};

// How often the file was written and how many bytes went to disk, for callers that want
// to see what additions cost.
struct SaveStats {
    uint64_t saves = 0;
    uint64_t bytes = 0;
};

class VectorStore : public Embedder {
public:
    // An empty `ollama_url` means kDefaultOllamaURL; an empty `dir` keeps everything in
    // memory only. When enabled with a folder, the file is loaded now; a load failure is
    // printed and the store starts empty. `source`, when given, embeds texts instead of
    // the model server (benchmarks and tests that must not depend on one).
    VectorStore(bool enabled, std::string dir, std::string ollama_url,
                std::shared_ptr<const Embedder> source = nullptr);
    ~VectorStore() override;
    VectorStore(const VectorStore&) = delete;
    VectorStore& operator=(const VectorStore&) = delete;

    static std::unique_ptr<VectorStore> New(bool enabled, std::string dir, std::string ollama_url);

    bool Enabled() const { return enabled_; }
    size_t Count() const;

    // The text's raw (not normalised) embedding from the model server. Works whether or
    // not the store is enabled, so the response cache and the compactor can borrow it.
    Result<std::vector<float>> Embed(const Ctx& ctx, const std::string& text) const override;

    // Embeds, appends and saves the whole file. Disabled: does nothing and succeeds.
    // A save failure is printed and does not fail the addition.
    Status Add(const Ctx& ctx, const std::string& text, const nlohmann::json& metadata = nullptr);

    // The bulk form of Add: every text is embedded, the ones that succeeded are appended
    // together and the file is written once. The answer has one status per item, in order
    // ("memory add: ..." for the ones that were not added).
    std::vector<Status> AddBatch(const Ctx& ctx, const std::vector<BatchItem>& items);

    // The k stored texts most similar to the query, best first. Disabled, empty or k <= 0:
    // no results, and the model server is not asked.
    Result<std::vector<SearchResult>> Search(const Ctx& ctx, const std::string& query, int k) const;

    SaveStats Saves() const { return {saves_.load(), saved_bytes_.load()}; }

private:
    // Immutable once appended; shared with saves in progress.
    struct Record {
        std::string text;
        nlohmann::json metadata;  // a non-empty object, or null
        std::string added_at;     // RFC 3339, as written or read
    };
    struct Slot {
        const float* vec = nullptr;  // into blocks_, never moves
        uint32_t dim = 0;
    };
    struct Pending {
        std::vector<float> vec;
        std::shared_ptr<const Record> rec;
    };

    Result<std::vector<float>> embed_vector(const Ctx& ctx, const std::string& text) const;
    // Appends under the write lock.
    void append(std::vector<Pending>& docs);
    // Copies the vector into the float blocks; caller holds the write lock (or is the
    // constructor).
    const float* store(const std::vector<float>& v);
    Status load();
    // Writes the file when a folder is configured, printing a failure.
    void save();
    Status writeFile();

    const bool enabled_;
    const std::string dir_;
    const std::string ollamaURL_;
    const std::shared_ptr<const Embedder> source_;
    net::HttpClient client_;

    mutable std::shared_mutex mu_;  // guards slots_, records_ and the block bookkeeping
    std::vector<Slot> slots_;
    std::vector<std::shared_ptr<const Record>> records_;
    std::vector<std::unique_ptr<float[]>> blocks_;
    size_t blockUsed_ = 0;
    size_t blockCap_ = 0;

    std::mutex saveMu_;  // serialises file writes
    std::atomic<uint64_t> saves_{0};
    std::atomic<uint64_t> saved_bytes_{0};
};

// Scales `v` to unit length in place; a zero vector stays as it is.
void normalize(std::vector<float>& v);
// Dot product of two float arrays of length n.
float dot(const float* a, const float* b, size_t n);

}  // namespace kw::memory
