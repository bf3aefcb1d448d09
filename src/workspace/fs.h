#pragma once
// The workspace file system: the one gate through which the coordinator touches the open
// project folder. It turns workspace paths (relative, '/'-separated) into absolute ones,
// refuses anything that leaves the folder or touches a denied name, caps what is read and
// written, and offers listing, walking, search and replace across files, and the chunked
// indexing of source files into vector memory.
//
// Containment is judged twice: on the path text (the `..` rule and the prefix test), and on
// where the path really lands once symbolic links are followed, so a link committed inside
// a cloned repository cannot carry a read or a write anywhere else on the machine. Walks
// never descend through links, which also keeps them out of link cycles.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json_out.h"

namespace kw::memory {
class VectorStore;
}

namespace kw::workspace {

inline constexpr int64_t kDefaultMaxFileBytes = 512 * 1024;
inline constexpr int kDefaultListLimit = 5000;
inline constexpr int kDefaultSearchLimit = 50;
inline constexpr int kDefaultReplaceLimit = 200;
inline constexpr int kChunkLines = 40;

struct Config {
    std::string root;                     // empty: no workspace
    int64_t max_file_bytes = 0;           // <= 0: kDefaultMaxFileBytes
    std::vector<std::string> deny_paths;  // empty: .git, node_modules, .env
};

struct Entry {
    std::string name;
    std::string path;
    bool is_dir = false;

    // {"name", "path", "is_dir"}
    json::Value to_json() const;
};

struct SearchMatch {
    std::string path;
    int line = 0;  // 1-based
    std::string content;

    // {"path", "line", "content"}
    json::Value to_json() const;
};

struct ReplaceResult {
    std::string path;
    int count = 0;

    // {"path", "count"}
    json::Value to_json() const;
};

// What a walk shows its visitor. Links are never folders here, whatever they point at,
// so a walk never follows one.
struct DirEntry {
    std::string name;
    bool is_dir = false;
    bool is_symlink = false;
};

enum class WalkStep {
    Continue,
    SkipDir,  // on a folder: skip what is below it; on a file: skip the rest of its folder
    Stop,     // end the walk without an error
};

// Receives (workspace path, entry); an error ends the walk and is returned by Walk.
using WalkFn = std::function<Result<WalkStep>(const std::string& path, const DirEntry& entry)>;

class FS {
public:
    // An FS with no workspace; a non-empty root is opened with SetRoot.
    static Result<std::unique_ptr<FS>> NewFS(const Config& cfg);

    FS() = default;
    FS(const FS&) = delete;
    FS& operator=(const FS&) = delete;

    // Opens the folder, or closes the workspace when the root is empty. A failure leaves
    // the previous root, limit and deny list in place.
    Status SetRoot(const Config& cfg);

    bool Enabled() const;
    std::string Root() const;

    // Any path a caller sends, as a workspace path. Does not look at the disk.
    Result<std::string> NormalizeRel(const std::string& path) const;
    // The absolute path, after the text, deny and link checks.
    Result<std::string> Resolve(const std::string& path) const;

    Result<std::vector<Entry>> Tree(const std::string& dir) const;
    Result<std::chrono::system_clock::time_point> ModTime(const std::string& path) const;
    Result<std::string> Read(const std::string& path) const;
    Result<std::string> ReadLines(const std::string& path, int first, int last) const;
    // Writes hold the file's lock, so a save and an accepted edit of the same file never
    // interleave.
    Status Write(const std::string& path, const std::string& content) const;
    // Writes `content` only while the file still holds `expected` (a missing file counts as
    // empty), as one step under the file's lock; false, writing nothing, when it changed.
    Result<bool> WriteIfUnchanged(const std::string& path, const std::string& expected,
                                  const std::string& content) const;
    Status Mkdir(const std::string& path) const;
    Status Create(const std::string& path) const;
    Status Rename(const std::string& from, const std::string& to) const;
    Status Delete(const std::string& path) const;

    Status Walk(const std::string& start, const WalkFn& visit) const;
    Result<std::vector<std::string>> ListFiles(int limit) const;
    Result<std::vector<SearchMatch>> Search(const std::string& pattern, const std::string& include,
                                            const std::string& exclude, bool case_sensitive, int limit) const;
    // Search over the files that `want` (when set) picks by workspace path: the engine of
    // Search for callers with their own idea of which files to look at. The pattern is
    // checked before the workspace.
    using PathFilter = std::function<bool(const std::string& path)>;
    Result<std::vector<SearchMatch>> SearchFiles(const std::string& pattern, bool case_sensitive, const PathFilter& want,
                                                 int limit) const;
    Result<std::vector<ReplaceResult>> ReplaceInFiles(const std::string& pattern, const std::string& replacement,
                                                      const std::string& include, const std::string& exclude,
                                                      bool case_sensitive, int limit, bool apply) const;

    // Copies of the fields, taken under the read lock; every step works on one of these.
    struct Snapshot {
        std::string root;       // as configured, absolute and clean
        std::string real_root;  // the root with every link resolved
        int64_t max_bytes = 0;
        std::vector<std::string> deny;
        uint64_t generation = 0;  // changes with every SetRoot
    };
    Snapshot snapshot() const;
    // True while no SetRoot has happened since `s` was taken.
    bool current(const Snapshot& s) const { return generation_.load(std::memory_order_acquire) == s.generation; }

private:
    // The lock of the file at `path` (one of a fixed set, picked by the normalized path).
    std::mutex& file_lock(const std::string& path) const;
    Status write_locked(const std::string& path, const std::string& content) const;

    mutable std::array<std::mutex, 64> file_locks_;
    mutable std::shared_mutex mu_;
    std::string root_;
    std::string realRoot_;
    int64_t maxFileBytes_ = 0;
    std::vector<std::string> deny_;
    std::atomic<uint64_t> generation_{0};
};

// False (and the empty root) for a missing FS as well.
bool Enabled(const FS* fs);
std::string Root(const FS* fs);

// Whether the deny list rejects the path: any segment equal to or starting with an entry,
// or an entry (which may hold '/') as the whole path, its leading folder, or a folder
// further down.
bool deniedIn(const std::vector<std::string>& deny, std::string_view path);

// Source files that indexing picks up, by ending of the lower-cased path.
bool isTextFile(std::string_view path);

// Cuts every text file of the workspace into chunks of 40 lines and adds them to the
// store. Meant to run in the background; does nothing without a workspace or an enabled
// store, skips what it cannot read and ignores the store's refusals.
void IndexAll(const Ctx& ctx, const FS* fs, memory::VectorStore* store);

// The texts of the k (3 when k <= 0) memories nearest to the query that are workspace
// chunks, in the store's order. Empty on any failure.
std::vector<std::string> RecallChunks(const Ctx& ctx, const memory::VectorStore* store, const std::string& query,
                                      int k);

}  // namespace kw::workspace
