#pragma once
// A program we run and speak JSON-RPC to over its standard input and output (a language
// server, an MCP server): its process, its three background tasks (the reader of its output,
// the logger of its error stream, the exit watcher), its state, the order of writes and the
// calls waiting for replies. What the messages mean is the protocol client's; how the output
// is read (the reader task) is too, and this class gives it the run to read from.
//
// A child may be launched again after its run ended (the language server restarts); each
// launch is a `Run`. Tasks of a run end with its process and are joined by the next launch,
// `join` or the destructor, so every child is reaped.
//
// Locks, never two held at once: `mu_` guards the state (current run, running, last error);
// `write_mu_` keeps messages whole and in order (held across one write, which a kill ends);
// `life_mu_` serialises launch and join. Everything may be called from any thread; `stop`
// never waits, so shutdown is never held up by a slow handshake.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "rpc/framing.h"
#include "rpc/message.h"

namespace kw::process {
class Child;
}

namespace kw::rpc {

// The words this child's errors and log lines use.
struct ChildTexts {
    std::string package;      // "<package>: not running", "<package>: read error: ..."
    std::string exited;       // status after an unexpected exit: "<exited>exit status 3"
    std::string log_prefix;   // each line of the error stream
    std::string no_reply;     // a call whose child went: "<no_reply><method>"
};

// One launched process.
struct Run {
    std::shared_ptr<process::Child> child;
    std::string dir;
    // Set once the protocol's handshake is complete.
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;    // guarded by m
    bool stopped = false;  // guarded by RpcChild::mu_: stop was called
    bool exited = false;   // guarded by RpcChild::mu_: the process has been reaped
};

class RpcChild {
public:
    using ReadTask = std::function<void(const std::shared_ptr<Run>&)>;

    RpcChild(Wire wire, ChildTexts texts);
    // Stops the child and joins its tasks.
    ~RpcChild();
    RpcChild(const RpcChild&) = delete;
    RpcChild& operator=(const RpcChild&) = delete;

    // Starts `program` (a path) with `args` in `dir` (empty: ours) after joining what is left
    // of an earlier run. Calls are taken from here on; the child counts as running only once
    // `finish_start` says so. `prepare` runs before any task starts (to set up the reader).
    Result<std::shared_ptr<Run>> launch(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& dir, const ReadTask& read,
                                        const std::function<void(const std::shared_ptr<Run>&)>& prepare = {});
    // The handshake of `run` is complete: it runs now, unless it was stopped or exited
    // meanwhile, which kills it and fails with `stopped_text`.
    Status finish_start(const std::shared_ptr<Run>& run, const std::string& stopped_text);
    // For a child started at most once (an MCP server): claims that start, or says why not.
    enum class Claim { first, again, after_stop };
    Claim claim_only_start();
    // Records a failed start (or handshake) as the last error and returns it.
    Error fail(Error e);
    // Kills the current run (running or still in its handshake); does not wait.
    void stop();
    // Kills what is left of the current run and joins its tasks.
    void join();

    // (running, last start/handshake/exit error or "").
    std::pair<bool, std::string> status() const;
    bool running() const;
    // The current (or last) run; null before the first launch.
    std::shared_ptr<Run> current() const;
    // The process id while the current run's process is not reaped, else -1.
    int pid() const;

    // The reader's end: the output of `run` failed or ended with `why`. Waiting calls fail at
    // once; an unexpected failure is logged, recorded and ends the process, as does a process
    // that closed its output but lingers on.
    void output_ended(const std::shared_ptr<Run>& run, const Error& why);

    // Writes one message body, framed, whole and in order; "<package>: not running" when no
    // run takes it (none launched, or stopped).
    Status write(const Ctx& ctx, const std::string& body);
    // As `write` for a body made under the write order, so what it draws (a document's
    // next version) reaches the child in the order drawn.
    Status write_composed(const Ctx& ctx, const std::function<std::string()>& compose);

    // One request and its result, the reply awaited on the pending table. `rpc_code` receives
    // the error object's code when the child answered with one.
    Result<nlohmann::json> call(const Ctx& ctx, const std::string& method, const nlohmann::json& params,
                                int64_t* rpc_code = nullptr);
    Status notify(const Ctx& ctx, const std::string& method, const nlohmann::json& params);
    // The result of a call as its waiting ended.
    Result<nlohmann::json> result_of(PendingCalls::Outcome outcome, Envelope& reply, const Ctx& ctx,
                                     const std::string& method, int64_t* rpc_code = nullptr) const;

    int64_t next_id() { return ++next_id_; }
    PendingCalls& pending() { return pending_; }
    Wire wire() const { return wire_; }
    const ChildTexts& texts() const { return texts_; }

private:
    void join_locked();  // life_mu_ held
    void watch_exit(const std::shared_ptr<Run>& run);
    std::shared_ptr<process::Child> writable_child();

    const Wire wire_;
    const ChildTexts texts_;

    std::mutex life_mu_;
    std::vector<std::thread> tasks_;  // the current or previous run's (guarded by life_mu_)

    mutable std::mutex mu_;
    std::shared_ptr<Run> run_;
    bool running_ = false;
    std::string last_err_;
    uint64_t stops_ = 0;  // stop calls so far: one during a launch kills the new process
    bool claimed_ = false;  // started at most once: any stop at all forbids its process

    std::mutex write_mu_;
    std::atomic<int64_t> next_id_{0};
    PendingCalls pending_;  // accepting from a launch until that run's output ends
};

}  // namespace kw::rpc
