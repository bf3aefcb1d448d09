#pragma once
// The language servers of the open folder, one client per table entry (so one process per
// server and folder). The Go entry's client is the coordinator's own, started with the
// folder as it always was (see api/lsp_handlers.cpp); every other server starts for a
// trusted folder on the first request about a file of its languages, once per folder: one
// that failed or exited is tried again when the folder is opened again, as gopls is.
//
// Thread safety: every operation may be called from any thread. A start holds its entry's
// lock for the handshake (at most 15 seconds), so a second request for the same server
// waits for it; other servers are not held up.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lsp/client.h"
#include "lsp/servers.h"

namespace kw::lsp {

class ServerPool {
public:
    // `go` serves the entry named "gopls" and is never started here.
    ServerPool(std::vector<ServerSpec> table, Client* go);
    ~ServerPool();
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;

    // The running client serving files of `language` in `root`, or null. With `start`, a
    // server not yet tried in `root` starts now when its markers (or the file's kind) say the
    // folder is of its kind; the caller has checked that the folder is trusted.
    Client* client_for(const std::string& root, const std::string& language, bool start);
    // The folder changed (or lost its trust: `root` empty): servers running elsewhere stop
    // and may start again in the new one.
    void retarget(const std::string& root);
    // Stops every server for good; does not wait.
    void stop_all();

    struct EntryStatus {
        std::string name;
        std::vector<std::string> languages;
        std::string state;  // running, not_installed, not_applicable, ready, failed
        std::string install_hint;
        std::string error;
    };
    // Every entry, as it stands for `root` (empty: no trusted folder).
    std::vector<EntryStatus> status(const std::string& root) const;

    // Each running client (the Go one included).
    std::vector<Client*> running() const;
    const std::vector<ServerSpec>& table() const { return table_; }

private:
    struct Entry {
        explicit Entry(const ServerSpec& spec, Client* go);
        Client* client;  // owned_ or the Go client
        std::unique_ptr<Client> owned;
        std::mutex start_mu;
        std::string tried_root;  // guarded by start_mu
    };

    const std::vector<ServerSpec> table_;
    std::vector<std::unique_ptr<Entry>> entries_;  // one per table entry, fixed
    std::atomic<bool> closing_{false};
};

}  // namespace kw::lsp
