#pragma once
// One outside MCP server as a child of the coordinator: started without a shell, spoken
// to in JSON-RPC over its standard input and output, its standard error logged line by
// line.
//
// Threads: a started client runs three tasks (the reader of the server's output, the
// logger of its error stream and the exit watcher). They end with the process, which
// `Stop` or the destructor kills; the destructor joins them, so every child is reaped.
//
// Locks, never two held at once: `mu_` guards the process state and the last error;
// `write_mu_` keeps lines whole and in order (held across one write, which a kill ends).
// Any number of calls may be in flight at once; replies are matched by id.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "base/jsonrpc.h"

namespace kw::process {
class Child;
}

namespace kw::mcpclient {

inline constexpr const char* kProtocolVersion = "2026-06-18";

struct ToolDef {
    std::string name;
    std::string description;
};

// The text of a tool call; `is_error` when the server flagged the call as failed.
struct ToolText {
    std::string text;
    bool is_error = false;
};

class Client {
public:
    explicit Client(std::string name);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the program (looked up on PATH unless it holds a '/') and performs the
    // handshake, bounded by `ctx`. A client starts at most once.
    kw::Status Start(const Ctx& ctx, const std::string& command, const std::vector<std::string>& args);
    // Kills the server when it runs (or is still in its handshake); does not wait.
    void Stop();
    // (running, last error or "").
    std::pair<bool, std::string> Status() const;
    // The protocol version the server answered the handshake with.
    std::string ProtocolVersion() const;

    Result<std::vector<ToolDef>> ListTools(const Ctx& ctx);
    Result<ToolText> CallTool(const Ctx& ctx, const std::string& tool, const nlohmann::json& arguments);

    // One request and its result.
    Result<nlohmann::json> call(const Ctx& ctx, const std::string& method, const nlohmann::json& params);
    kw::Status notify(const Ctx& ctx, const std::string& method, const nlohmann::json& params);

    // The server's process id while it has not been reaped, else -1.
    int pid() const;

private:
    kw::Status write(const Ctx& ctx, const std::string& line);
    void read_loop();
    void log_stderr();
    void watch_exit();
    void answer_server_request(const nlohmann::json& id, const std::string& method);

    const std::string name_;
    std::shared_ptr<process::Child> child_;  // set once by Start, before the tasks run
    std::vector<std::thread> tasks_;

    mutable std::mutex mu_;
    bool started_ = false;
    bool running_ = false;
    bool stopped_ = false;
    bool exited_ = false;
    std::string last_err_;
    std::string protocol_;

    std::mutex write_mu_;
    std::atomic<int64_t> next_id_{0};

    jsonrpc::PendingCalls pending_;
};

}  // namespace kw::mcpclient
