// Indexing source files into vector memory and recalling them.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "memory/vector_store.h"
#include "workspace/fs.h"

namespace kw::workspace {

namespace {

// Every batch is as large as everything added before it, so the store rewrites its file
// a handful of times (logarithmically often) rather than once per chunk or per file.
constexpr size_t kFirstBatch = 64;

}  // namespace

bool isTextFile(std::string_view path) {
    static constexpr std::string_view kEndings[] = {".go",  ".py", ".js",  ".ts",   ".html", ".css", ".yaml", ".yml",
                                                    ".json", ".md", ".txt", ".rs", ".java", ".c",   ".cpp",  ".h"};
    const std::string lower = to_lower(path);
    return std::any_of(std::begin(kEndings), std::end(kEndings), [&](std::string_view e) {
        return lower.size() >= e.size() && std::string_view(lower).substr(lower.size() - e.size()) == e;
    });
}

void IndexAll(const Ctx& ctx, const FS* fs, memory::VectorStore* store) {
    if (!Enabled(fs) || store == nullptr || !store->Enabled()) return;
    std::vector<memory::BatchItem> batch;
    size_t added = 0;
    auto flush = [&] {
        if (batch.empty()) return;
        // Refusals from the store are not this walk's concern; indexing goes on.
        (void)store->AddBatch(ctx, batch);
        added += batch.size();
        batch.clear();
    };
    (void)fs->Walk("", [&](const std::string& path, const DirEntry& entry) -> Result<WalkStep> {
        if (ctx.done()) return WalkStep::Stop;
        if (entry.is_dir || !isTextFile(path)) return WalkStep::Continue;
        auto data = fs->Read(path);
        if (!data) return WalkStep::Continue;
        std::vector<std::string_view> lines;
        std::string_view text = *data;
        for (size_t start = 0;;) {
            size_t nl = text.find('\n', start);
            lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        for (size_t i = 0; i < lines.size(); i += kChunkLines) {
            std::string chunk = "file:" + path + "\n";
            for (size_t j = i; j < std::min(lines.size(), i + kChunkLines); ++j) {
                if (j > i) chunk += '\n';
                chunk.append(lines[j]);
            }
            nlohmann::json meta = {{"path", path}, {"start_line", i + 1}};
            batch.push_back(memory::BatchItem{std::move(chunk), std::move(meta)});
        }
        if (batch.size() >= std::max(kFirstBatch, added)) flush();
        return WalkStep::Continue;
    });
    if (!ctx.done()) flush();
}

std::vector<std::string> RecallChunks(const Ctx& ctx, const memory::VectorStore* store, const std::string& query,
                                      int k) {
    std::vector<std::string> out;
    if (store == nullptr || !store->Enabled() || query.empty()) return out;
    auto hits = store->Search(ctx, query, k > 0 ? k : 3);
    if (!hits) return out;
    for (const memory::SearchResult& h : *hits) {
        if (h.text.rfind("file:", 0) == 0) out.push_back(h.text);
    }
    return out;
}

}  // namespace kw::workspace
