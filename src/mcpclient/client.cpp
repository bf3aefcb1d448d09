#include "mcpclient/client.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "base/fsutil.h"
#include "base/log.h"
#include "base/process.h"

namespace kw::mcpclient {

namespace {

using nlohmann::json;
using Outcome = rpc::PendingCalls::Outcome;

// How long the output stays unread after the last call before the watcher reads it: short
// enough for the server's notifications and pings, long enough that calls in a row read
// their own replies.
constexpr auto kQuietSpell = std::chrono::milliseconds(250);

bool interrupted(const Error& e) { return e.message() == process::Child::kInterrupted; }

}  // namespace

Client::Client(std::string name)
    : name_(std::move(name)),
      child_(rpc::Wire::line, {.package = "mcpclient",
                               .exited = "server exited: ",
                               .log_prefix = "mcp[" + name_ + "]: ",
                               .no_reply = "mcpclient: process exited before responding to "}) {}

Client::~Client() {
    child_.stop();
    child_.join();  // before the turn and the reader its tasks use go
    if (interrupt_fd_ >= 0) ::close(interrupt_fd_);
}

kw::Status Client::Start(const Ctx& ctx, const std::string& command, const std::vector<std::string>& args) {
    switch (child_.claim_only_start()) {
        case rpc::RpcChild::Claim::again:
            return Error("mcpclient: " + name_ + " already running");
        case rpc::RpcChild::Claim::after_stop:
            return Error("mcpclient: " + name_ + " stopped");
        case rpc::RpcChild::Claim::first:
            break;
    }
    interrupt_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (interrupt_fd_ < 0) return child_.fail(Error("start " + name_ + ": eventfd: " + errno_text(errno)));
    auto run = child_.launch(
        command, args, "", [this](const std::shared_ptr<rpc::Run>& r) { watch_output(r); },
        [this](const std::shared_ptr<rpc::Run>& r) {
            reader_ = std::make_unique<MessageReader>([child = r->child.get(), fd = interrupt_fd_](char* buf, size_t n) {
                return child->read_out_interruptible(buf, n, fd);
            });
        });
    if (!run) return child_.fail(run.error().wrap("start " + name_));

    auto handshake_failed = [&](Error e) {
        (*run)->child->kill();
        return child_.fail(std::move(e));
    };
    json params = {{"protocolVersion", kProtocolVersion},
                   {"capabilities", json::object()},
                   {"clientInfo", {{"name", "wendrel"}, {"version", "1.0"}}}};
    auto init = call(ctx, "initialize", params);
    if (!init) return handshake_failed(init.error().wrap("mcp initialize (" + name_ + ")"));
    // A server may answer with another protocol version than the one asked for; the
    // requests used here mean the same in every version, so its choice is taken.
    std::string version;
    if (init->is_object() && init->contains("protocolVersion") && (*init)["protocolVersion"].is_string())
        version = (*init)["protocolVersion"].get<std::string>();
    if (kw::Status st = notify(ctx, "notifications/initialized", json::object()); !st)
        return handshake_failed(st.error().wrap("mcp initialized (" + name_ + ")"));
    {
        std::lock_guard lock(mu_);
        protocol_ = version;
    }
    return child_.finish_start(*run, "mcp initialized (" + name_ + "): mcpclient: stopped during start");
}

void Client::Stop() { child_.stop(); }

std::pair<bool, std::string> Client::Status() const { return child_.status(); }

std::string Client::ProtocolVersion() const {
    std::lock_guard lock(mu_);
    return protocol_;
}

int Client::pid() const { return child_.pid(); }

Result<json> Client::call(const Ctx& ctx, const std::string& method, const json& params) {
    int64_t id = child_.next_id();
    auto ticket = child_.pending().open(id);
    if (!ticket) return Error("mcpclient: not running");
    // The turn is asked for before the request goes out, so the watcher hands it over
    // while the server works.
    const bool solo = begin_call();
    if (kw::Status st = child_.write(ctx, rpc::encode_request(rpc::Wire::line, id, method, params)); !st) {
        end_call(solo, false);
        return st.error();
    }
    Envelope reply;
    Outcome outcome = await_reply(ctx, *ticket, id, solo, reply);
    return child_.result_of(outcome, reply, ctx, method);
}

bool Client::begin_call() {
    std::lock_guard lock(turn_mu_);
    if (++calls_ > 1 || output_over_) return false;
    // Keeps the watcher from taking the turn, and out of it should it hold it now (only
    // the watcher can while no call is in flight).
    turn_wanted_ = true;
    if (reading_) interrupt_reader();
    return true;
}

void Client::end_call(bool solo, bool held_turn) {
    std::lock_guard lock(turn_mu_);
    --calls_;
    if (solo) turn_wanted_ = false;
    if (held_turn) {
        reading_ = false;
        last_call_ = std::chrono::steady_clock::now();
    }
    // The watcher reads for the calls still waiting, takes back a turn it gave up for
    // nothing, or learns that the output has ended.
    if (solo) turn_cv_.notify_all();
}

Outcome Client::await_reply(const Ctx& ctx, rpc::PendingCalls::Ticket& ticket, int64_t id, bool solo,
                            Envelope& reply) {
    bool mine = false;
    if (solo) {
        std::unique_lock lock(turn_mu_);
        ctx.wait_until_pred(turn_cv_, lock, [&] { return !reading_ || output_over_; });
        mine = !reading_ && !output_over_ && !ctx.done();
        if (mine) reading_ = true;
    }
    Outcome outcome = mine ? read_own_reply(ctx, ticket, id, reply) : child_.pending().wait(ctx, ticket, reply);
    end_call(solo, mine);
    return outcome;
}

Outcome Client::read_own_reply(const Ctx& ctx, rpc::PendingCalls::Ticket& ticket, int64_t id, Envelope& reply) {
    // The watcher may have read the reply before it handed the turn over.
    if (auto done = child_.pending().try_take(ticket, reply)) return *done;
    CtxCallback wake(ctx, [this] { interrupt_reader(); });
    for (;;) {
        Error failure;
        Handled h = read_message(id, &reply, failure);
        if (h == Handled::own_reply) return Outcome::replied;
        if (h == Handled::interrupted && ctx.done()) return Outcome::ctx_ended;
        if (h != Handled::failed) continue;
        std::lock_guard lock(turn_mu_);
        output_over_ = true;
        output_error_ = failure;
        return Outcome::closed;
    }
}

kw::Status Client::notify(const Ctx& ctx, const std::string& method, const json& params) {
    return child_.notify(ctx, method, params);
}

Result<std::vector<ToolDef>> Client::ListTools(const Ctx& ctx) {
    auto res = call(ctx, "tools/list", json::object());
    if (!res) return res.error();
    auto fail = [](const std::string& why) { return Error("mcpclient: decode tools/list: " + why); };
    if (!res->is_object()) return fail(std::string("result is ") + res->type_name());
    std::vector<ToolDef> tools;
    auto it = res->find("tools");
    if (it == res->end() || it->is_null()) return tools;
    if (!it->is_array()) return fail("tools is not a list");
    for (const auto& t : *it) {
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) return fail("a tool without a name");
        ToolDef d;
        d.name = t["name"].get<std::string>();
        if (auto desc = t.find("description"); desc != t.end() && desc->is_string()) d.description = desc->get<std::string>();
        tools.push_back(std::move(d));
    }
    return tools;
}

Result<ToolText> Client::CallTool(const Ctx& ctx, const std::string& tool, const json& arguments) {
    // Servers validate arguments against an object schema; none at all is an empty object.
    json params = {{"name", tool}, {"arguments", arguments.is_object() ? arguments : json::object()}};
    auto res = call(ctx, "tools/call", params);
    if (!res) return res.error();
    auto fail = [](const std::string& why) { return Error("mcpclient: decode tools/call result: " + why); };
    if (!res->is_object()) return fail(std::string("result is ") + res->type_name());
    ToolText out;
    if (auto e = res->find("isError"); e != res->end() && !e->is_null()) {
        if (!e->is_boolean()) return fail("isError is not a boolean");
        out.is_error = e->get<bool>();
    }
    if (auto c = res->find("content"); c != res->end() && !c->is_null()) {
        if (!c->is_array()) return fail("content is not a list");
        // Only text reaches the caller; images, audio and resources are left out.
        for (const auto& item : *c)
            if (item.is_object() && item.value("type", json()) == "text" && item.contains("text") &&
                item["text"].is_string())
                out.text += item["text"].get<std::string>();
    }
    return out;
}

void Client::answer_server_request(const json& id, const std::string& method) {
    // We offer the server nothing (no roots, sampling or elicitation); it hears so at once
    // rather than waiting on an answer that never comes. A ping is answered as meant.
    Ctx ctx = Ctx::background().with_timeout(std::chrono::seconds(5));
    std::string body = method == "ping" ? rpc::encode_result(rpc::Wire::line, id, json::object())
                                        : rpc::encode_error(rpc::Wire::line, id, -32601, "method not found: " + method);
    if (kw::Status st = child_.write(ctx, body); !st) log::printf("mcpclient: {}: reply to {}: {}", name_, method, st.error().message());
}

Client::Handled Client::read_message(int64_t own_id, Envelope* own, Error& failure) {
    if (kw::Status st = reader_->next(body_); !st) {
        if (!interrupted(st.error())) {
            failure = st.error();
            return Handled::failed;
        }
        clear_interrupt();
        return Handled::interrupted;
    }
    auto env = decode_envelope(body_);
    if (!env) {
        failure = env.error();
        return Handled::failed;
    }
    if (!env->id) return Handled::other;  // notifications (log messages, list changes) need nothing
    if (!env->method.empty()) {
        answer_server_request(*env->id, env->method);
        return Handled::other;
    }
    if (own && env->id->is_number_integer() && env->id->get<int64_t>() == own_id) {
        *own = std::move(*env);
        return Handled::own_reply;
    }
    child_.pending().deliver(std::move(*env));
    return Handled::other;
}

void Client::interrupt_reader() {
    uint64_t one = 1;
    (void)!::write(interrupt_fd_, &one, sizeof one);
}

void Client::clear_interrupt() {
    uint64_t count;
    (void)!::read(interrupt_fd_, &count, sizeof count);
}

void Client::watch_output(const std::shared_ptr<rpc::Run>& run) {
    std::unique_lock lock(turn_mu_);
    for (;;) {
        // The turn is the watcher's while calls wait that no caller reads for, and once the
        // output has been left unread for a quiet spell.
        for (;;) {
            if (output_over_) {
                Error why = output_error_;
                lock.unlock();
                child_.output_ended(run, why);
                return;
            }
            if (!reading_ && !turn_wanted_) {
                if (calls_ > 0) break;
                auto due = last_call_ + kQuietSpell;
                if (std::chrono::steady_clock::now() >= due) break;
                turn_cv_.wait_until(lock, due);
            } else {
                turn_cv_.wait(lock);
            }
        }
        reading_ = true;
        lock.unlock();
        Error failure;
        bool over = false;
        for (;;) {
            Handled h = read_message(0, nullptr, failure);
            if (h == Handled::failed) {
                over = true;
                break;
            }
            if (h == Handled::interrupted) {
                std::lock_guard check(turn_mu_);
                if (turn_wanted_) break;
            }
        }
        lock.lock();
        reading_ = false;
        if (over) {
            output_over_ = true;
            output_error_ = failure;
        }
        turn_cv_.notify_all();
    }
}

}  // namespace kw::mcpclient
