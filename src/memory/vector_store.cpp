#include "memory/vector_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/gotext.h"
#include "base/json_in.h"

namespace kw::memory {

namespace {

constexpr auto kClientTimeout = std::chrono::seconds(30);
// Floats per storage block (4 MiB): large enough that a scan is one long sequential read,
// small enough that growing the store never copies what is already there.
constexpr size_t kBlockFloats = size_t{1} << 20;
// What Go writes for a zero time, for records that come without one.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Go's name for the kind of a JSON value in "cannot unmarshal" messages.
const char* kind_of(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object: return "object";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::boolean: return "bool";
        case nlohmann::json::value_t::null: return "null";
        default: return "number";
    }
}

Error field_mismatch(const std::string& value, const std::string& field, const char* type) {
    return Error("json: cannot unmarshal " + value + " into Go struct field " + field + " of type " + type);
}

// A JSON array of numbers as 32-bit reals; null and absent give an empty list.
Status decode_floats(const nlohmann::json* v, const std::string& field, std::vector<float>* out) {
    out->clear();
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return field_mismatch(kind_of(*v), field, "[]float32");
    out->reserve(v->size());
    for (const auto& item : *v) {
        if (item.is_null()) {
            out->push_back(0);
            continue;
        }
        if (!item.is_number()) return field_mismatch(kind_of(item), field, "float32");
        double d = item.get<double>();
        if (std::fabs(d) > std::numeric_limits<float>::max())
            return field_mismatch("number " + item.dump(), field, "float32");
        out->push_back(static_cast<float>(d));
    }
    return {};
}

// Metadata as the file and the answers carry it: JSON numbers are reals (an integer 3 and
// 3.0 are the same value and both print as 3), keys sorted. Empty objects mean none.
nlohmann::json normalize_metadata(const nlohmann::json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : v) out.push_back(normalize_metadata(item));
        return out;
    }
    if (v.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = normalize_metadata(it.value());
        return out;
    }
    return v;
}

nlohmann::json metadata_or_null(const nlohmann::json& v) {
    if (!v.is_object() || v.empty()) return nullptr;
    return normalize_metadata(v);
}

// A 32-bit real the way Go's JSON encoder writes one: shortest digits at float32 precision,
// plain decimals between 1e-6 and 1e21 and exponent form outside, "e-07" trimmed to "e-7".
void put_float32(std::string& out, float f) {
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    float a = std::fabs(f);
    char buf[64];
    if (a != 0 && (a < 1e-6f || a >= 1e21f)) {
        auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        size_t len = static_cast<size_t>(res.ptr - buf);
        if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
            buf[len - 2] = buf[len - 1];
            --len;
        }
        out.append(buf, len);
        return;
    }
    if (a < 1) {
        // Below one the plain form's shortest text has exactly the shortest digits.
        auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
        out.append(buf, res.ptr);
        return;
    }
    // Large plain numbers pad the shortest digits with zeros rather than spell out the
    // exact integer; the shared encoder knows how.
    out += json::encode_compact(json::float32(f));
}

void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

struct Scored {
    double score;
    size_t index;
};

// Orders a heap with the lowest score on top.
bool higher(const Scored& a, const Scored& b) { return a.score > b.score; }

}  // namespace

void normalize(std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    if (sum == 0) return;
    double norm = std::sqrt(sum);
    for (float& x : v) x = static_cast<float>(x / norm);
}

float dot(const float* a, const float* b, size_t n) {
    // Four independent accumulators of four float lanes each: the adds do not wait on each
    // other and the compiler emits packed SSE without any -march flag. A scan is bound by
    // memory bandwidth, not by these multiplies.
    typedef float v4f __attribute__((vector_size(16)));
    v4f s0{}, s1{}, s2{}, s3{};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v4f a0, a1, a2, a3, b0, b1, b2, b3;
        std::memcpy(&a0, a + i, sizeof a0);
        std::memcpy(&a1, a + i + 4, sizeof a1);
        std::memcpy(&a2, a + i + 8, sizeof a2);
        std::memcpy(&a3, a + i + 12, sizeof a3);
        std::memcpy(&b0, b + i, sizeof b0);
        std::memcpy(&b1, b + i + 4, sizeof b1);
        std::memcpy(&b2, b + i + 8, sizeof b2);
        std::memcpy(&b3, b + i + 12, sizeof b3);
        s0 += a0 * b0;
        s1 += a1 * b1;
        s2 += a2 * b2;
        s3 += a3 * b3;
    }
    v4f s = (s0 + s1) + (s2 + s3);
    float sum = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

json::Value SearchResult::to_json() const {
    json::Value v = json::Value::object();
    v["text"] = text;
    v["score"] = score;
    if (metadata.is_object() && !metadata.empty()) v["metadata"] = json::Value(metadata);
    return v;
}

VectorStore::VectorStore(bool enabled, std::string dir, std::string ollama_url,
                         std::shared_ptr<const Embedder> source)
    : enabled_(enabled),
      dir_(std::move(dir)),
      ollamaURL_(ollama_url.empty() ? kDefaultOllamaURL : std::move(ollama_url)),
      source_(std::move(source)),
      client_(net::ClientOptions{.timeout = kClientTimeout}) {
    if (enabled_ && !dir_.empty()) {
        if (Status st = load(); !st)
            print_line(fmt::format("memory: load from {} failed: {}\n", dir_, st.error().message()));
    }
}

VectorStore::~VectorStore() = default;

std::unique_ptr<VectorStore> VectorStore::New(bool enabled, std::string dir, std::string ollama_url) {
    return std::make_unique<VectorStore>(enabled, std::move(dir), std::move(ollama_url));
}

size_t VectorStore::Count() const {
    std::shared_lock lock(mu_);
    return slots_.size();
}

Result<std::vector<float>> VectorStore::Embed(const Ctx& ctx, const std::string& text) const {
    if (source_) return source_->Embed(ctx, text);
    json::Value body = json::Value::object();
    body["model"] = kEmbeddingModel;
    body["prompt"] = text;
    auto resp = client_.send(ctx, net::json_post(ollamaURL_ + "/api/embeddings", json::encode_compact(body)));
    if (!resp) return resp.error().wrap("ollama embeddings");
    if (resp->status != 200) return Error(fmt::format("ollama embeddings: status {}: {}", resp->status, resp->body));

    auto parsed = json::parse_json_body(resp->body);
    if (!parsed) return parsed.error().wrap("decode embedding");
    nlohmann::json raw;
    json::ObjectDecoder dec(*parsed, "memory.embeddingResponse");
    dec.field("embedding", &raw);
    if (!dec.status()) return dec.status().error().wrap("decode embedding");
    std::vector<float> vec;
    if (Status st = decode_floats(&raw, "embeddingResponse.embedding", &vec); !st)
        return st.error().wrap("decode embedding");
    if (vec.empty()) return Error("ollama returned empty embedding");
    return vec;
}

Result<std::vector<float>> VectorStore::embed_vector(const Ctx& ctx, const std::string& text) const {
    auto v = Embed(ctx, text);
    if (!v) return v.error();
    normalize(*v);
    return v;
}

const float* VectorStore::store(const std::vector<float>& v) {
    if (v.empty()) return nullptr;
    if (blocks_.empty() || blockCap_ - blockUsed_ < v.size()) {
        blockCap_ = std::max(kBlockFloats, v.size());
        blocks_.push_back(std::make_unique_for_overwrite<float[]>(blockCap_));
        blockUsed_ = 0;
    }
    float* dst = blocks_.back().get() + blockUsed_;
    std::memcpy(dst, v.data(), v.size() * sizeof(float));
    blockUsed_ += v.size();
    return dst;
}

void VectorStore::append(std::vector<Pending>& docs) {
    std::unique_lock lock(mu_);
    slots_.reserve(slots_.size() + docs.size());
    records_.reserve(records_.size() + docs.size());
    for (auto& d : docs) {
        slots_.push_back(Slot{store(d.vec), static_cast<uint32_t>(d.vec.size())});
        records_.push_back(std::move(d.rec));
    }
}

Status VectorStore::Add(const Ctx& ctx, const std::string& text, const nlohmann::json& metadata) {
    if (!enabled_) return {};
    auto vec = embed_vector(ctx, text);
    if (!vec) return vec.error().wrap("memory add");
    std::vector<Pending> docs(1);
    docs[0].vec = std::move(*vec);
    docs[0].rec = std::make_shared<const Record>(
        Record{text, metadata_or_null(metadata), format_rfc3339(std::chrono::system_clock::now())});
    append(docs);
    save();
    return {};
}

std::vector<Status> VectorStore::AddBatch(const Ctx& ctx, const std::vector<BatchItem>& items) {
    std::vector<Status> out(items.size());
    if (!enabled_) return out;
    std::vector<Pending> docs;
    docs.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        auto vec = embed_vector(ctx, items[i].text);
        if (!vec) {
            out[i] = vec.error().wrap("memory add");
            continue;
        }
        docs.push_back(Pending{std::move(*vec),
                               std::make_shared<const Record>(Record{items[i].text, metadata_or_null(items[i].metadata),
                                                                     format_rfc3339(std::chrono::system_clock::now())})});
    }
    if (docs.empty()) return out;
    append(docs);
    save();
    return out;
}

Result<std::vector<SearchResult>> VectorStore::Search(const Ctx& ctx, const std::string& query, int k) const {
    std::vector<SearchResult> results;
    if (!enabled_ || k <= 0 || Count() == 0) return results;
    auto q = embed_vector(ctx, query);
    if (!q) return q.error().wrap("memory search");
    const size_t qdim = q->size();

    std::shared_lock lock(mu_);
    const size_t n = slots_.size();
    const size_t want = std::min(static_cast<size_t>(k), n);
    std::vector<Scored> heap;
    heap.reserve(want);
    for (size_t i = 0; i < n; ++i) {
        const Slot& s = slots_[i];
        double score = s.dim == qdim && qdim != 0 ? dot(s.vec, q->data(), qdim) : 0.0;
        if (heap.size() < want) {
            heap.push_back({score, i});
            std::push_heap(heap.begin(), heap.end(), higher);
        } else if (score > heap.front().score) {
            // Only a strictly better score displaces: at the cut-off the earlier text stays.
            std::pop_heap(heap.begin(), heap.end(), higher);
            heap.back() = {score, i};
            std::push_heap(heap.begin(), heap.end(), higher);
        }
    }
    results.resize(heap.size());
    for (size_t pos = heap.size(); pos > 0; --pos) {
        std::pop_heap(heap.begin(), heap.end(), higher);
        const Scored& top = heap.back();
        const Record& rec = *records_[top.index];
        results[pos - 1] = SearchResult{rec.text, top.score, rec.metadata};
        heap.pop_back();
    }
    return results;
}

Status VectorStore::load() {
    const std::string path = dir_ + "/vectors.json";
    remove_stale_temp_files(path);
    bool missing = false;
    auto data = read_file(path, &missing);
    if (!data) return missing ? Status{} : Status{data.error()};
    auto parsed = json::parse_json_body(*data);
    if (!parsed) {
        // The whole file is one value, so running out of input is the file's end.
        const std::string& m = parsed.error().message();
        if (m == "EOF" || m == "unexpected EOF") return Error("unexpected end of JSON input");
        return parsed.error();
    }
    const nlohmann::json& list = *parsed;
    if (list.is_null()) return {};
    if (!list.is_array())
        return Error(std::string("json: cannot unmarshal ") + kind_of(list) + " into Go value of type []memory.document");

    std::vector<Pending> docs;
    docs.reserve(list.size());
    for (const auto& item : list) {
        Record rec{"", nullptr, kZeroTime};
        std::vector<float> vec;
        if (!item.is_null()) {
            if (!item.is_object())
                return Error(std::string("json: cannot unmarshal ") + kind_of(item) +
                             " into Go value of type memory.document");
            nlohmann::json emb, meta, at;
            json::ObjectDecoder dec(item, "memory.document");
            dec.field("text", &rec.text).field("embedding", &emb).field("metadata", &meta).field("added_at", &at);
            if (!dec.status()) return dec.status();
            if (Status st = decode_floats(&emb, "document.embedding", &vec); !st) return st;
            if (!meta.is_null() && !meta.is_object())
                return field_mismatch(kind_of(meta), "document.metadata", "map[string]interface {}");
            rec.metadata = metadata_or_null(meta);
            if (at.is_string()) {
                // Kept as written; only its form is checked. Instants outside what the clock
                // can count (Go's zero time among them) are still well-formed.
                auto t = parse_rfc3339(at.get<std::string>());
                const std::string& why = t.ok() ? std::string() : t.error().message();
                if (!t && !why.ends_with(": time out of range")) return t.error();
                rec.added_at = at.get<std::string>();
            } else if (!at.is_null()) {
                return Error("Time.UnmarshalJSON: input is not a JSON string");
            }
        }
        // Other tools may have written raw vectors; scores assume unit length.
        normalize(vec);
        docs.push_back(Pending{std::move(vec), std::make_shared<const Record>(std::move(rec))});
    }
    std::unique_lock lock(mu_);
    slots_.clear();
    records_.clear();
    blocks_.clear();
    blockUsed_ = blockCap_ = 0;
    lock.unlock();
    append(docs);
    return {};
}

void VectorStore::save() {
    if (dir_.empty()) return;
    if (Status st = writeFile(); !st)
        print_line(fmt::format("memory: save to {} failed: {}\n", dir_, st.error().message()));
}

Status VectorStore::writeFile() {
    if (Status st = mkdir_all(dir_, 0700); !st) return st;
    std::lock_guard save_lock(saveMu_);
    // Copied only now, after the save lock: a save that waited for another one still
    // writes everything appended before it began.
    std::vector<Slot> slots;
    std::vector<std::shared_ptr<const Record>> records;
    {
        std::shared_lock lock(mu_);
        slots = slots_;
        records = records_;
    }

    std::string out;
    size_t estimate = 2;
    for (size_t i = 0; i < slots.size(); ++i) estimate += records[i]->text.size() + slots[i].dim * 12 + 96;
    out.reserve(estimate);
    out += '[';
    for (size_t i = 0; i < slots.size(); ++i) {
        const Record& rec = *records[i];
        if (i > 0) out += ',';
        out += "{\"text\":";
        out += json::encode_compact(json::Value(rec.text));
        out += ",\"embedding\":";
        if (slots[i].dim == 0) {
            out += "null";
        } else {
            out += '[';
            for (uint32_t j = 0; j < slots[i].dim; ++j) {
                if (j > 0) out += ',';
                put_float32(out, slots[i].vec[j]);
            }
            out += ']';
        }
        if (rec.metadata.is_object() && !rec.metadata.empty()) {
            out += ",\"metadata\":";
            out += json::encode_compact(json::Value(rec.metadata));
        }
        out += ",\"added_at\":";
        out += json::encode_compact(json::Value(rec.added_at));
        out += '}';
    }
    out += ']';

    // The texts remembered are the user's; the file is theirs alone.
    if (Status st = write_file_atomic(dir_ + "/vectors.json", out, FileMode::kPrivate); !st) return st;
    saves_.fetch_add(1);
    saved_bytes_.fetch_add(out.size());
    return {};
}

}  // namespace kw::memory
