// The language server's process, handshake, requests and reader; see client.h.

#include "lsp/client.h"

#include <unistd.h>

#include "base/child_log.h"
#include "base/log.h"
#include "base/process.h"
#include "lsp/jsonrpc.h"
#include "lsp/uri.h"

namespace kw::lsp {

namespace {

using nlohmann::json;

// Covers the whole handshake, initialize and initialized together, because start_locked passes one
// context to both.
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
// Replies to the server are written on the reader's own thread, so this also limits how long a
// server that takes no input can hold up reading.
constexpr auto kReplyTimeout = std::chrono::seconds(5);
// How long a server that closed its output may take to exit before it is killed.
constexpr auto kExitGrace = std::chrono::seconds(1);

json initialize_params(const std::string& root) {
    // The protocol passes the parent's process id so that a server can exit once that parent is
    // gone. Announcing workspace configuration invites the requests that handle_server_request
    // answers.
    return {{"processId", ::getpid()},
            {"rootUri", file_uri(root)},
            {"capabilities",
             {{"textDocument",
               {{"synchronization", {{"didSave", true}}},
                {"publishDiagnostics", json::object()},
                {"hover", {{"contentFormat", {"markdown", "plaintext"}}}},
                {"definition", json::object()},
                {"documentSymbol", {{"hierarchicalDocumentSymbolSupport", true}}}}},
              {"workspace", {{"configuration", true}}}}}};
}

}  // namespace

// One started server: its process and the signal of a completed handshake.
struct Client::Run {
    // Set before the tasks start and not replaced afterwards, so the tasks use it without a lock.
    // Each task that needs the process holds the Run by shared_ptr, which keeps it alive until
    // that task ends.
    std::unique_ptr<process::Child> child;
    std::string root;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;  // guarded by m
    bool stopped = false;  // guarded by Client::mu_: Stop was called
    bool exited = false;   // guarded by Client::mu_: the process has been reaped
};

Client::Client(std::string program) : program_(std::move(program)) {}

Client::~Client() {
    // Stop comes before lifeMu_ on purpose: a Start still in its handshake holds that lock, and
    // killing its server makes the handshake fail early instead of running to its timeout.
    Stop();
    std::lock_guard life(lifeMu_);
    join_previous_locked();
}

kw::Status Client::Start(const std::string& root) {
    std::lock_guard life(lifeMu_);
    return start_locked(root);
}

kw::Status Client::Restart(const std::string& root) {
    std::lock_guard life(lifeMu_);
    // start_locked refuses while running_ is set, so the old server has to be stopped first. Stop
    // takes only mu_, which makes the call legal with lifeMu_ held.
    Stop();
    join_previous_locked();  // the old server is reaped and its reader has ended
    return start_locked(root);
}

// Clearing running_ before the kill tells watch_exit that this exit was asked for, so it records
// no error. The stopped flag covers a server still in its handshake, where running_ is false
// anyway: start_locked reads the flag before it declares success.
void Client::Stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mu_);
        running_ = false;
        run = run_;
        if (run) run->stopped = true;
    }
    if (run) run->child->kill();
}

void Client::join_previous_locked() {
    std::shared_ptr<Run> old;
    {
        // Only the pointer is copied under mu_. The reader and the exit watcher lock mu_
        // themselves before they end, so joining them with it held would deadlock.
        std::lock_guard lock(mu_);
        old = run_;
    }
    if (old) old->child->kill();  // not running (start checked), so only what is left of it
    for (auto& t : tasks_) t.join();
    tasks_.clear();
}

// Joins the old tasks, launches the process, resets the state kept per server, starts the three
// tasks and then performs the handshake on the calling thread. The tasks must run first, since the
// reader delivers the initialize reply that call waits for. running_ turns true only at the very
// end.
kw::Status Client::start_locked(const std::string& root) {
    {
        std::lock_guard lock(mu_);
        if (running_) return Error("lsp: already running (root " + root_ + ")");
    }
    join_previous_locked();
    // Stores the message for Status as well as returning it. The refusal above does not pass
    // through here, so a second Start leaves the running server's status alone.
    auto fail = [&](Error e) {
        std::lock_guard lock(mu_);
        lastErr_ = e.message();
        return e;
    };
    auto path = process::look_path(program_);
    if (!path) return fail(Error(std::string("gopls not found on PATH — install it with: ") + kInstallCommand));
    process::Options opts;
    opts.dir = root;
    auto child = process::Child::start(*path, {"serve"}, opts);
    if (!child) return fail(child.error().wrap("start gopls"));

    auto run = std::make_shared<Run>();
    run->child = std::move(*child);
    run->root = root;
    {
        std::lock_guard lock(mu_);
        run_ = run;
        root_ = root;
        running_ = false;
        lastErr_.clear();
        // A new server knows no document and has published nothing yet.
        openVersions_.clear();
    }
    {
        std::unique_lock lock(diagMu_);
        diags_.clear();
    }
    // Must follow the join: a late close_pending from the old reader or watcher would otherwise
    // close the table again and fail the new handshake. It must also precede call, which gets no
    // ticket while the table is closed.
    pending_.accept();
    tasks_.emplace_back([this, run] { read_loop(run); });
    tasks_.emplace_back([run] { process::log_error_lines(*run->child, "gopls: "); });
    tasks_.emplace_back([this, run] { watch_exit(run); });

    auto handshake_failed = [&](Error e) {
        run->child->kill();
        return fail(std::move(e));
    };
    Ctx hs = Ctx::background().with_timeout(kHandshakeTimeout);
    auto init = call(hs, "initialize", initialize_params(root));
    if (!init) return handshake_failed(init.error().wrap("gopls initialize"));
    if (kw::Status st = notify(hs, "initialized", json::object()); !st)
        return handshake_failed(st.error().wrap("gopls initialized"));
    {
        std::lock_guard lock(run->m);
        run->ready = true;
    }
    run->cv.notify_all();
    std::lock_guard lock(mu_);
    // The server may have been stopped or have died after its last reply. Both flags are set under
    // mu_, so either they are seen here or the later Stop or watch_exit finds running_ true and
    // clears it; a dead server is not left marked as running.
    if (run->stopped || run->exited) {
        run->child->kill();
        lastErr_ = "gopls initialized: lsp: stopped during start";
        return Error(lastErr_);
    }
    running_ = true;
    return {};
}

std::pair<bool, std::string> Client::Status() const {
    std::lock_guard lock(mu_);
    return {running_, lastErr_};
}

std::string Client::Root() const {
    std::lock_guard lock(mu_);
    return root_;
}

int Client::pid() const {
    std::lock_guard lock(mu_);
    // Once the process is reaped the system may give its number to another one, so the id is
    // withheld from then on.
    return run_ && !run_->exited ? run_->child->pid() : -1;
}

std::map<std::string, std::vector<Diagnostic>> Client::Diagnostics() const {
    std::shared_lock lock(diagMu_);
    return diags_;
}

kw::Status Client::waitReady(const Ctx& ctx) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mu_);
        if (!running_) return Error("lsp: not running");
        run = run_;
    }
    std::unique_lock lock(run->m);
    if (!ctx.wait_until_pred(run->cv, lock, [&] { return run->ready; })) return Error(ctx.err());
    return {};
}

kw::Status Client::write(const Ctx& ctx, const std::string& body) {
    std::string framed;
    append_frame(framed, body);
    // writeMu_ is held across the whole write so that frames from different threads do not mix.
    // mu_ is released before it, which keeps Status and Stop responsive while the server is slow
    // to read.
    std::lock_guard order(writeMu_);
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mu_);
        run = run_;
    }
    if (!run) return Error("lsp: not running");
    return run->child->write_all(ctx, framed);
}

// Sends one request and blocks until the reader delivers the reply with the same id, the table is
// closed or ctx ends. It does not look at running_, because the handshake itself goes through
// here. rpc_code is written only for an error reply, so callers should initialise it.
Result<json> Client::call(const Ctx& ctx, const std::string& method, const json& params, int64_t* rpc_code) {
    int64_t id = ++nextID_;
    // Registered before the write, because the reader may receive the answer before write has even
    // returned.
    auto ticket = pending_.open(id);
    if (!ticket) return Error("lsp: not running");
    if (kw::Status st = write(ctx, encode_request(id, method, params)); !st) return st.error();
    Envelope reply;
    switch (pending_.wait(ctx, *ticket, reply)) {
        case jsonrpc::PendingCalls::Outcome::replied:
            if (reply.error) {
                if (rpc_code) *rpc_code = reply.error->code;
                return Error(reply.error->text());
            }
            return std::move(reply.result);
        case jsonrpc::PendingCalls::Outcome::closed:
            return Error("lsp: gopls process exited before responding to " + method);
        default:
            return Error(ctx.err());
    }
}

kw::Status Client::notify(const Ctx& ctx, const std::string& method, const json& params) {
    return write(ctx, encode_notification(method, params));
}

kw::Status Client::send_document(const Ctx& ctx, const std::string& path, const std::string& text, bool open) {
    // Taken here rather than through write, which would lock the same non-recursive mutex again.
    // Opening sends version 1, and the changes that follow send 2, 3 and so on.
    std::lock_guard order(writeMu_);
    std::shared_ptr<Run> run;
    std::string root;
    int version = 1;
    {
        std::lock_guard lock(mu_);
        run = run_;
        root = root_;
        if (open)
            openVersions_[path] = 1;
        else
            version = ++openVersions_[path];
    }
    if (!run) return Error("lsp: not running");
    std::string u = relToURI(root, path);
    std::string body =
        open ? encode_notification("textDocument/didOpen",
                                   {{"textDocument",
                                     {{"uri", u}, {"languageId", languageId(path)}, {"version", 1}, {"text", text}}}})
             : encode_notification("textDocument/didChange",
                                   {{"textDocument", {{"uri", u}, {"version", version}}},
                                    {"contentChanges", json::array({{{"text", text}}})}});
    std::string framed;
    append_frame(framed, body);
    return run->child->write_all(ctx, framed);
}

void Client::close_pending() { pending_.close_all(); }

// Runs until the stream ends or a message cannot be decoded. No id means a notification, an id
// with a method is a request from the server, and an id alone is a reply to one of our calls.
void Client::read_loop(std::shared_ptr<Run> run) {
    process::Child* child = run->child.get();
    FrameReader reader([child](char* buf, size_t n) { return child->read_out(buf, n); });
    std::string body;
    Error failure;
    for (;;) {
        if (kw::Status st = reader.next(body); !st) {
            failure = st.error();
            break;
        }
        auto env = decode_envelope(body);
        if (!env) {
            failure = env.error();
            break;
        }
        if (!env->id) {
            if (env->method == "textDocument/publishDiagnostics") publish_diagnostics(env->params);
            continue;
        }
        if (!env->method.empty()) {
            handle_server_request(env->method, *env->id, env->params);
            continue;
        }
        pending_.deliver(std::move(*env));
    }

    const std::string& why = failure.message();
    // These endings are what a server that exits or is killed normally produces, so they are not
    // logged; watch_exit judges the exit by its outcome.
    bool quiet = why == "EOF" || why == "unexpected EOF" || why.find("file already closed") != std::string::npos;
    if (!quiet) {
        log::printf("lsp: read error: {}", why);
        // Nothing more the server says can be followed: the client stops.
        {
            std::lock_guard lock(mu_);
            // During a handshake or after Stop running_ is false and lastErr_ stays as it is.
            // Otherwise the reason is stored before the kill, and watch_exit, finding running_
            // cleared, does not replace it with the exit status.
            if (run_ == run && running_) {
                running_ = false;
                lastErr_ = why;
            }
        }
        child->kill();
    } else if (!child->ended_within(kExitGrace)) {
        child->kill();  // it closed its output but lives on: no answer could reach us
    }
    close_pending();
}

// Blocks until the process is reaped, then wakes the calls still waiting. An exit during the
// handshake sets no error here, since the failing start records its own.
void Client::watch_exit(std::shared_ptr<Run> run) {
    process::Outcome outcome = run->child->wait();
    {
        std::lock_guard lock(mu_);
        run->exited = true;
        if (run_ == run) {
            bool was_running = running_;
            running_ = false;
            if (was_running && !outcome.success()) lastErr_ = "gopls exited: " + outcome.failure();
        }
    }
    close_pending();
}

void Client::handle_server_request(const std::string& method, const json& id, const json& params) {
    // Methods other than workspace/configuration are still answered, with null, so the server is
    // not left waiting for a reply.
    json result = nullptr;
    if (method == "workspace/configuration") {
        result = json::array();
        const json* items = params.is_object() && params.contains("items") ? &params["items"] : nullptr;
        // The protocol expects one entry for each requested item, in order: three items give three
        // empty objects, meaning no settings of our own.
        if (items && items->is_array())
            for (size_t i = 0; i < items->size(); ++i) result.push_back(json::object());
    }
    Ctx ctx = Ctx::background().with_timeout(kReplyTimeout);
    if (kw::Status st = write(ctx, encode_reply(id, result)); !st)
        log::printf("lsp: reply to {}: {}", method, st.error().message());
}

void Client::publish_diagnostics(const json& params) {
    if (!params.is_object() || !params.contains("uri") || !params["uri"].is_string()) return;
    // Root takes and releases mu_ before diagMu_ is locked below, so the two are not held
    // together.
    auto path = uriToRel(Root(), params["uri"].get<std::string>());
    if (!path) return;
    auto list = diagnostics_from(params.contains("diagnostics") ? params["diagnostics"] : json());
    std::unique_lock lock(diagMu_);
    // Each publication replaces the file's whole list, so an empty one means its problems are gone
    // and the entry is dropped.
    if (list.empty())
        diags_.erase(*path);
    else
        diags_[*path] = std::move(list);
}

}  // namespace kw::lsp
