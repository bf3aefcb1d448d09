// The child's process, tasks, state and calls; see child.h.

#include "rpc/child.h"

#include "base/child_log.h"
#include "base/log.h"
#include "base/process.h"
#include "rpc/encode.h"

namespace kw::rpc {

namespace {

// How long a child that closed its output may take to exit before it is killed.
constexpr auto kExitGrace = std::chrono::seconds(1);

// Ends of the output that say only that the child went, not that it misbehaved.
bool quiet_end(const std::string& why) {
    // The first two must match whole, the others may sit inside a longer text: "write: broken
    // pipe" is quiet, "bad header: EOF" is not.
    return why == "EOF" || why == "unexpected EOF" || why.find("broken pipe") != std::string::npos ||
           why.find("file already closed") != std::string::npos;
}

}  // namespace

RpcChild::RpcChild(Wire wire, ChildTexts texts) : wire_(wire), texts_(std::move(texts)) {}

RpcChild::~RpcChild() {
    stop();
    // The tasks use this object's members, so they must have ended before those are destroyed.
    join();
}

RpcChild::Claim RpcChild::claim_only_start() {
    std::lock_guard lock(mu_);
    // A claim is not given back, so after a failed start the answer is still `again`; `after_stop`
    // means a stop came before any claim.
    if (running_ || claimed_) return Claim::again;
    if (stops_ > 0) return Claim::after_stop;
    claimed_ = true;
    return Claim::first;
}

Result<std::shared_ptr<Run>> RpcChild::launch(const std::string& program, const std::vector<std::string>& args,
                                              const std::string& dir, const ReadTask& read,
                                              const std::function<void(const std::shared_ptr<Run>&)>& prepare) {
    std::lock_guard life(life_mu_);
    join_locked();
    uint64_t stops;
    {
        std::lock_guard lock(mu_);
        // Noted while run_ is still the old run: a stop from here until the new one is published
        // cannot reach the new process and shows only in this count.
        stops = stops_;
    }
    process::Options opts;
    opts.dir = dir;
    auto child = process::Child::start(program, args, opts);
    if (!child) return child.error();

    auto run = std::make_shared<Run>();
    run->child = std::move(*child);
    run->dir = dir;
    {
        std::lock_guard lock(mu_);
        run_ = run;
        running_ = false;
        last_err_.clear();
        // Checked under the same lock that publishes the run, so a stop either shows in the count
        // or finds the new run and kills it. If the count was 2 when noted, 3 now means kill;
        // after claim_only_start anything above 0 does, since the stop may have come between the
        // claim and the launch.
        if (claimed_ ? stops_ > 0 : stops_ != stops) {
            // A stop came while the program was starting: it must not live on.
            run->stopped = true;
            run->child->kill();
        }
    }
    if (prepare) prepare(run);
    // Must come after the join above, because the old run's tasks close this table as they end. A
    // run killed just now still gets its tasks, as watch_exit has to reap it.
    pending_.accept();
    tasks_.emplace_back([read, run] { read(run); });
    tasks_.emplace_back([run, prefix = texts_.log_prefix] { process::log_error_lines(*run->child, prefix); });
    tasks_.emplace_back([this, run] { watch_exit(run); });
    return run;
}

Status RpcChild::finish_start(const std::shared_ptr<Run>& run, const std::string& stopped_text) {
    {
        std::lock_guard lock(run->m);
        // Set even if the run was stopped meanwhile, so a waiter must not take it to mean that the
        // child is alive.
        run->ready = true;
    }
    run->cv.notify_all();
    std::lock_guard lock(mu_);
    if (run->stopped || run->exited) {
        run->child->kill();
        last_err_ = stopped_text;
        return Error(last_err_);
    }
    running_ = true;
    return {};
}

Error RpcChild::fail(Error e) {
    std::lock_guard lock(mu_);
    // Only records the error; the child, if there is one, is not killed here.
    last_err_ = e.message();
    return e;
}

void RpcChild::stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mu_);
        // Cleared before the kill, so watch_exit takes the exit as asked for and records no error.
        running_ = false;
        ++stops_;
        run = run_;
        if (run) run->stopped = true;
    }
    if (run) run->child->kill();
}

void RpcChild::join() {
    std::lock_guard life(life_mu_);
    join_locked();
}

void RpcChild::join_locked() {
    std::shared_ptr<Run> old = current();
    // Not running (a launch is only asked for then), so only what is left of it.
    if (old && !tasks_.empty()) old->child->kill();
    // mu_ must be free here: the exit watcher takes it before it ends, so joining under it would
    // deadlock. Nor may one of these tasks call `launch` or `join`, which would wait for itself.
    for (auto& t : tasks_) t.join();
    tasks_.clear();
}

std::pair<bool, std::string> RpcChild::status() const {
    std::lock_guard lock(mu_);
    return {running_, last_err_};
}

bool RpcChild::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

std::shared_ptr<Run> RpcChild::current() const {
    std::lock_guard lock(mu_);
    return run_;
}

int RpcChild::pid() const {
    std::lock_guard lock(mu_);
    return run_ && !run_->exited ? run_->child->pid() : -1;
}

void RpcChild::output_ended(const std::shared_ptr<Run>& run, const Error& failure) {
    const std::string& why = failure.message();
    // Nothing more the child says can reach a caller: the calls waiting on it fail now
    // instead of at their time-outs.
    pending_.close_all();
    if (!quiet_end(why)) {
        log::printf("{}: read error: {}", texts_.package, why);
        {
            std::lock_guard lock(mu_);
            // Recorded before the kill, so watch_exit finds running_ false and keeps this reason
            // instead of the exit status the kill causes.
            if (run_ == run && running_) {
                running_ = false;
                last_err_ = why;
            }
        }
        run->child->kill();
    } else if (!run->child->ended_within(kExitGrace)) {
        run->child->kill();  // it closed its output but lives on: no answer could reach us
    }
}

void RpcChild::watch_exit(const std::shared_ptr<Run>& run) {
    process::Outcome outcome = run->child->wait();
    {
        std::lock_guard lock(mu_);
        run->exited = true;
        if (run_ == run) {
            // False when a stop or read error came first or the handshake was not finished;
            // last_err_ is then left alone.
            bool was_running = running_;
            running_ = false;
            if (was_running && !outcome.success()) last_err_ = texts_.exited + outcome.failure();
        }
    }
    // The exit may be noticed before the reader sees the output end, so waiting calls are failed
    // from here too.
    pending_.close_all();
}

std::shared_ptr<process::Child> RpcChild::writable_child() {
    // A stopped child says so, whether or not its reader has seen the output end yet.
    std::lock_guard lock(mu_);
    // running_ is not required, or the handshake could not be written. The shared pointer keeps
    // the child alive for a write after mu_ is released.
    return run_ && !run_->stopped ? run_->child : nullptr;
}

Status RpcChild::write(const Ctx& ctx, const std::string& body) {
    std::string framed = frame(wire_, body);
    auto child = writable_child();
    if (!child) return Error(texts_.package + ": not running");
    std::lock_guard order(write_mu_);
    return child->write_all(ctx, framed);
}

Status RpcChild::write_composed(const Ctx& ctx, const std::function<std::string()>& compose) {
    auto child = writable_child();
    if (!child) return Error(texts_.package + ": not running");
    std::lock_guard order(write_mu_);
    // `compose` runs under write_mu_, so it must not write to this child itself. Without a child
    // it is not called and draws nothing.
    return child->write_all(ctx, frame(wire_, compose()));
}

Result<nlohmann::json> RpcChild::call(const Ctx& ctx, const std::string& method, const nlohmann::json& params,
                                      int64_t* rpc_code) {
    int64_t id = next_id();
    // Opened before the request is written, so that even an immediate reply finds its call
    // waiting.
    auto ticket = pending_.open(id);
    if (!ticket) return Error(texts_.package + ": not running");
    if (Status st = write(ctx, encode_request(wire_, id, method, params)); !st) return st.error();
    Envelope reply;
    PendingCalls::Outcome outcome = pending_.wait(ctx, *ticket, reply);
    return result_of(outcome, reply, ctx, method, rpc_code);
}

Status RpcChild::notify(const Ctx& ctx, const std::string& method, const nlohmann::json& params) {
    return write(ctx, encode_notification(wire_, method, params));
}

Result<nlohmann::json> RpcChild::result_of(PendingCalls::Outcome outcome, Envelope& reply, const Ctx& ctx,
                                           const std::string& method, int64_t* rpc_code) const {
    switch (outcome) {
        case PendingCalls::Outcome::replied:
            if (reply.error) {
                if (rpc_code) *rpc_code = reply.error->code;
                return Error(reply.error->text());
            }
            return std::move(reply.result);
        case PendingCalls::Outcome::closed:
            return Error(texts_.no_reply + method);
        default:
            // The wait ended through its context, so the error is the context's own.
            return Error(ctx.err());
    }
}

}  // namespace kw::rpc
