#pragma once
// One language server (gopls, clangd, ...; see servers.h) as a child of the coordinator:
// started in one workspace root at a time, spoken to in JSON-RPC over its standard input and
// output, answering the few requests it sends back, and keeping the diagnostics it
// publishes. A query the server's `initialize` answer does not offer fails with
// "not supported by <server>" without asking it.
//
// Threads and locks: the process, its three tasks, the order of writes and the waiting
// requests are an rpc::RpcChild's (see rpc/child.h). Besides, `mu_` guards the root and the
// open-document versions; `diag_mu_` the diagnostics (many readers); `life_mu_` serialises
// start, restart and destruction. Never two of these are held at once, save that a
// document's version is drawn under the child's write order. Queries may run concurrently
// with each other and with a lifecycle change; `Stop` never waits, so shutdown is never held
// up by a slow handshake.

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
#include "rpc/child.h"
#include "lsp/results.h"
#include "lsp/servers.h"
#include "lsp/types.h"

namespace kw::lsp {

// What the install hint tells the user to run.
inline constexpr const char* kInstallCommand = "go install golang.org/x/tools/gopls@latest";

class Client {
public:
    // gopls, with `program` started as it (tests name another one).
    explicit Client(std::string program = "gopls");
    explicit Client(ServerSpec spec);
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
    const ServerSpec& spec() const { return spec_; }

private:
    kw::Status start_locked(const std::string& root);  // life_mu_ held
    kw::Status waitReady(const Ctx& ctx);
    // waitReady, then whether the server's capabilities hold `provider` ("hoverProvider").
    kw::Status ready_for(const Ctx& ctx, const char* provider);
    bool offers(const char* provider) const;
    // Whether code actions of `kind` are offered: a server that lists no kinds may have any.
    bool offers_code_action_kind(const std::string& kind) const;
    Error not_supported() const;
    std::string document_language(const std::string& path) const;
    // didOpen or didChange; the version is drawn and the message written in one go, so the
    // server sees a document's versions in order.
    kw::Status send_document(const Ctx& ctx, const std::string& path, const std::string& text, bool open);
    void read_loop(const std::shared_ptr<rpc::Run>& run);
    void handle_server_request(const std::string& method, const nlohmann::json& id, const nlohmann::json& params);
    void publish_diagnostics(const nlohmann::json& params);
    std::string uri(const std::string& path) const;
    UriMap uri_map() const;
    nlohmann::json doc(const std::string& path) const;
    nlohmann::json at(const std::string& path, Position pos) const;

    const ServerSpec spec_;

    std::mutex life_mu_;
    rpc::RpcChild child_;

    mutable std::mutex mu_;
    std::string root_;
    std::map<std::string, int> open_versions_;
    nlohmann::json capabilities_;  // of the current server's initialize answer

    mutable std::shared_mutex diag_mu_;
    std::map<std::string, std::vector<Diagnostic>> diags_;
};

// Files the server is told about: Go sources and the module files.
bool IsGoDocument(const std::string& path);
// The protocol's language id of such a file ("go", "go.mod", "go.sum", "go.work").
std::string languageId(const std::string& path);

}  // namespace kw::lsp
