#pragma once
// The outside MCP servers the user configured, kept in line with the configured list: each
// runs as a client, and its tools are registered in the tool registry as "server/tool".
// Tools of a server that leaves the list stay registered as stubs that say it is gone (the
// registry never removes a tool).
//
// Thread safety: every operation may be called from any thread. `reconcile_mu_` serialises
// reconciliations and StopAll and is held across a server's start, handshake and tool
// listing; `mu_` guards the maps and is held only briefly, so status reads never wait on a
// slow server.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/json_out.h"
#include "mcpclient/client.h"

namespace kw::tools {
class Registry;
}

namespace kw::mcpclient {

struct ServerConfig {
    std::string name;
    std::string command;
    std::vector<std::string> args;
};

struct ServerStatus {
    std::string name;
    bool running = false;
    std::string error;  // omitted from JSON when empty
    int tools = 0;

    json::Value to_json() const;
};

struct ManagerTimeouts {
    Clock::duration handshake = std::chrono::seconds(15);
    Clock::duration list_tools = std::chrono::seconds(10);
    Clock::duration call = std::chrono::seconds(30);
};

class Manager {
public:
    explicit Manager(tools::Registry* registry, ManagerTimeouts timeouts = {});
    ~Manager();  // StopAll
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Stops the servers that left the list and starts the new ones; a server already
    // known keeps running unchanged. A reconciliation of an older generation than one
    // already applied is skipped, so lists applied out of order never win.
    void Reconcile(const Ctx& ctx, const std::vector<ServerConfig>& servers, uint64_t generation = 0);
    // One per known server, by name.
    std::vector<ServerStatus> Statuses() const;
    // Stops every server; later reconciliations start nothing.
    void StopAll();

private:
    void register_tools(const std::string& server, const std::shared_ptr<Client>& client,
                        const std::vector<ToolDef>& tools);
    void deregister_tools(const std::string& server);

    tools::Registry* registry_;
    const ManagerTimeouts timeouts_;

    std::mutex reconcile_mu_;
    uint64_t applied_generation_ = 0;  // guarded by reconcile_mu_

    mutable std::mutex mu_;
    bool stopped_ = false;
    std::map<std::string, std::shared_ptr<Client>> clients_;
    std::map<std::string, std::vector<std::string>> registered_;  // server -> tool names
};

}  // namespace kw::mcpclient
