#pragma once
// One outside MCP server as a child of the coordinator: started without a shell, spoken
// to in JSON-RPC over its standard input and output, its standard error logged line by
// line.
//
// Threads: a started client runs three tasks (the watcher of the server's output, the
// logger of its error stream and the exit watcher). They end with the process, which
// `Stop` or the destructor kills; the destructor joins them, so every child is reaped.
//
// Reading the server's output is a turn one thread holds at a time. A call that is the
// only one in flight takes the turn and reads its own reply, so the reply reaches it
// without a hand-over between threads; the watcher reads while other calls wait and after
// a quiet spell, so notifications and the server's own requests are never left unread. A
// call that wants the turn while the watcher holds it interrupts the watcher's wait.
//
// Locks, never two held at once: the process, its state, the order of writes and the
// waiting calls are an rpc::RpcChild's (see rpc/child.h); `mu_` guards the protocol version
// and `turn_mu_` the turn. Any number of calls may be in flight at once; replies are matched
// by id.

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "mcpclient/jsonrpc.h"
#include "rpc/child.h"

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
    enum class Handled { own_reply, other, interrupted, failed };
    using Outcome = rpc::PendingCalls::Outcome;

    // Counts a call in; true when it is the only one, and so reads its own reply.
    bool begin_call();
    void end_call(bool solo, bool held_turn);
    // Waits for the reply to call `id`: read by the caller itself when `solo`, else handed
    // over by whoever holds the turn.
    Outcome await_reply(const Ctx& ctx, rpc::PendingCalls::Ticket& ticket, int64_t id, bool solo,
                        Envelope& reply);
    // Reads the server's output, holding the turn, until the reply to `id` comes.
    Outcome read_own_reply(const Ctx& ctx, rpc::PendingCalls::Ticket& ticket, int64_t id, Envelope& reply);
    // Reads and handles one message of the server's, holding the turn: the reply to `own_id`
    // goes to `own` (when given), other replies to their callers; the server's requests are
    // answered. `interrupted` when the wait was cut short (nothing read is lost).
    Handled read_message(int64_t own_id, Envelope* own, Error& failure);
    void interrupt_reader();
    void clear_interrupt();
    void watch_output(const std::shared_ptr<rpc::Run>& run);
    void answer_server_request(const nlohmann::json& id, const std::string& method);

    const std::string name_;
    rpc::RpcChild child_;

    mutable std::mutex mu_;
    std::string protocol_;

    // The turn at reading the server's output (see the top of this file).
    std::mutex turn_mu_;
    std::condition_variable turn_cv_;
    bool reading_ = false;      // someone holds the turn
    bool turn_wanted_ = false;  // a call waits for the watcher to hand the turn over
    bool output_over_ = false;  // the output failed or ended; nobody reads it again
    Error output_error_;        // why, for the watcher to report
    int calls_ = 0;             // calls waiting for replies
    std::chrono::steady_clock::time_point last_call_{};
    int interrupt_fd_ = -1;     // eventfd: wakes the holder of the turn from its wait
    std::unique_ptr<MessageReader> reader_;  // used only by the holder of the turn
    std::string body_;                       // likewise: the message being handled
};

}  // namespace kw::mcpclient
