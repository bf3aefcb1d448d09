#pragma once
// The Go language server (gopls) as a child of the coordinator: started in one workspace
// root at a time, spoken to in JSON-RPC over its standard input and output, answering the
// few requests it sends back, and keeping the diagnostics it publishes.
//
// Threads: every start runs three tasks of its own (the reader of the server's output, the
// logger of its error stream and the exit watcher); they end with the process and are
// joined by the next start, a restart or the destructor.
//
// Locks, never two held at once: `mu_` guards the process state, the open-document
// versions and the order of writes; `diagMu_` the
// diagnostics (many readers); `lifeMu_` serialises start, restart and destruction, which
// join the previous run's tasks. Queries may run concurrently with each other and with a
// lifecycle change; `Stop` never waits, so shutdown is never held up by a slow handshake.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "base/jsonrpc.h"
#include "lsp/results.h"
#include "lsp/types.h"

namespace kw::process {
class Child;
}

namespace kw::lsp {

// What the install hint tells the user to run.
inline constexpr const char* kInstallCommand = "go install golang.org/x/tools/gopls@latest";

class Client {
public:
    // `program` is what gets started with the argument "serve" (tests name another one).
    explicit Client(std::string program = "gopls");
    // Kills the server and joins its tasks.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the server in `root` and completes the handshake (bounded by 15 seconds).
    kw::Status Start(const std::string& root);
    // Kills the server (whether running or still in its handshake); does not wait.
    void Stop();
    // Stops the server, waits until it is reaped and its tasks have ended, forgets all
    // diagnostics and document versions, and starts it in `root`.
    kw::Status Restart(const std::string& root);
    // (running, last start/handshake/exit error or "").
    std::pair<bool, std::string> Status() const;
    // The root the current (or last) server was started in.
    std::string Root() const;

    // A copy of the map from workspace path to that file's diagnostics.
    std::map<std::string, std::vector<Diagnostic>> Diagnostics() const;

    kw::Status DidOpen(const Ctx& ctx, const std::string& path, const std::string& text);
    kw::Status DidChange(const Ctx& ctx, const std::string& path, const std::string& text);
    // DidChange for a document opened before, else DidOpen.
    kw::Status SyncFile(const Ctx& ctx, const std::string& path, const std::string& text);
    // Closes every open document at `path` or below it (a removed file or folder), forgets
    // their diagnostics, and tells the server the files are gone from the disk.
    kw::Status Forget(const Ctx& ctx, const std::string& path);
    // Tells the server that files appeared on the disk (the new side of a rename).
    kw::Status Announce(const Ctx& ctx, const std::vector<std::string>& paths);
    // Whether the server keeps an open copy of `path`.
    bool IsOpen(const std::string& path) const;

    Result<std::string> Hover(const Ctx& ctx, const std::string& path, Position pos);
    Result<std::optional<Location>> Declaration(const Ctx& ctx, const std::string& path, Position pos);
    // `method` is textDocument/definition or textDocument/typeDefinition.
    Result<std::optional<Location>> singleLocationRequest(const Ctx& ctx, const std::string& method,
                                                          const std::string& path, Position pos);
    Result<std::vector<Location>> References(const Ctx& ctx, const std::string& path, Position pos,
                                             bool include_declaration);
    Result<std::vector<FileEdit>> Rename(const Ctx& ctx, const std::string& path, Position pos,
                                         const std::string& new_name);
    Result<std::vector<CodeAction>> CodeActions(const Ctx& ctx, const std::string& path, Position start, Position end,
                                                const std::vector<Diagnostic>& diagnostics);
    Result<std::vector<Symbol>> DocumentSymbol(const Ctx& ctx, const std::string& path);
    Result<std::vector<TextEdit>> OrganizeImports(const Ctx& ctx, const std::string& path);
    Result<std::vector<TextEdit>> FormatDocument(const Ctx& ctx, const std::string& path);

    // One request and its answer's result. `rpc_code` receives the error object's code when
    // the server answered with one.
    Result<nlohmann::json> call(const Ctx& ctx, const std::string& method, const nlohmann::json& params,
                                int64_t* rpc_code = nullptr);
    kw::Status notify(const Ctx& ctx, const std::string& method, const nlohmann::json& params);

    // The server's process id while one runs, else -1 (tests and diagnostics).
    int pid() const;

private:
    struct Run;

    kw::Status start_locked(const std::string& root);  // lifeMu_ held
    void join_previous_locked();                       // lifeMu_ held
    kw::Status waitReady(const Ctx& ctx);
    kw::Status write(const Ctx& ctx, const std::string& body);
    // didOpen or didChange; the version is drawn and the message written in one go, so the
    // server sees a document's versions in order.
    kw::Status send_document(const Ctx& ctx, const std::string& path, const std::string& text, bool open);
    void read_loop(std::shared_ptr<Run> run);
    void watch_exit(std::shared_ptr<Run> run);
    void handle_server_request(const std::string& method, const nlohmann::json& id, const nlohmann::json& params);
    void publish_diagnostics(const nlohmann::json& params);
    // Fails every waiting request at once and refuses new ones until the next start.
    void close_pending();
    std::string uri(const std::string& path) const;
    UriMap uri_map() const;
    nlohmann::json doc(const std::string& path) const;
    nlohmann::json at(const std::string& path, Position pos) const;

    const std::string program_;

    std::mutex lifeMu_;
    std::vector<std::thread> tasks_;  // the previous run's tasks (guarded by lifeMu_)

    mutable std::mutex mu_;
    std::shared_ptr<Run> run_;  // the current process and its signals
    std::string root_;
    bool running_ = false;
    std::string lastErr_;
    std::map<std::string, int> openVersions_;

    // Keeps frames whole and in order; taken before mu_ when both are needed, and held
    // across one write only (a kill ends a write that the server does not take).
    std::mutex writeMu_;

    std::atomic<int64_t> nextID_{0};

    // Closed once the current server is gone.
    jsonrpc::PendingCalls pending_;

    mutable std::shared_mutex diagMu_;
    std::map<std::string, std::vector<Diagnostic>> diags_;
};

// Files the server is told about: Go sources and the module files.
bool IsGoDocument(const std::string& path);
// The protocol's language id of such a file ("go", "go.mod", "go.sum", "go.work").
std::string languageId(const std::string& path);

}  // namespace kw::lsp
