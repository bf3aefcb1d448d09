#include "mcpclient/client.h"

#include "base/child_log.h"
#include "base/log.h"
#include "base/process.h"
#include "mcpclient/jsonrpc.h"

namespace kw::mcpclient {

namespace {

using nlohmann::json;

// How long a server that closed its output may take to exit before it is killed.
constexpr auto kExitGrace = std::chrono::seconds(1);

bool quiet_end(const std::string& why) {
    return why == "EOF" || why.find("broken pipe") != std::string::npos ||
           why.find("file already closed") != std::string::npos;
}

}  // namespace

Client::Client(std::string name) : name_(std::move(name)) {}

Client::~Client() {
    Stop();
    for (auto& t : tasks_) t.join();
}

kw::Status Client::Start(const Ctx& ctx, const std::string& command, const std::vector<std::string>& args) {
    {
        std::lock_guard lock(mu_);
        if (running_ || started_) return Error("mcpclient: " + name_ + " already running");
        if (stopped_) return Error("mcpclient: " + name_ + " stopped");
        started_ = true;
    }
    auto fail = [&](Error e) {
        std::lock_guard lock(mu_);
        last_err_ = e.message();
        return e;
    };
    auto child = process::Child::start(command, args);
    if (!child) return fail(child.error().wrap("start " + name_));
    {
        std::lock_guard lock(mu_);
        child_ = std::move(*child);
        if (stopped_) child_->kill();  // Stop came while the program was starting
    }
    pending_.accept();
    tasks_.emplace_back([this] { read_loop(); });
    tasks_.emplace_back([this] { log_stderr(); });
    tasks_.emplace_back([this] { watch_exit(); });

    auto handshake_failed = [&](Error e) {
        child_->kill();
        return fail(std::move(e));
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

    std::lock_guard lock(mu_);
    protocol_ = version;
    if (stopped_ || exited_) {
        child_->kill();
        last_err_ = "mcp initialized (" + name_ + "): mcpclient: stopped during start";
        return Error(last_err_);
    }
    running_ = true;
    return {};
}

void Client::Stop() {
    std::shared_ptr<process::Child> child;
    {
        std::lock_guard lock(mu_);
        running_ = false;
        stopped_ = true;
        child = child_;
    }
    if (child) child->kill();
}

std::pair<bool, std::string> Client::Status() const {
    std::lock_guard lock(mu_);
    return {running_, last_err_};
}

std::string Client::ProtocolVersion() const {
    std::lock_guard lock(mu_);
    return protocol_;
}

int Client::pid() const {
    std::lock_guard lock(mu_);
    return child_ && !exited_ ? child_->pid() : -1;
}

kw::Status Client::write(const Ctx& ctx, const std::string& line) {
    std::shared_ptr<process::Child> child;
    {
        std::lock_guard lock(mu_);
        child = child_;
    }
    if (!child) return Error("mcpclient: not running");
    std::lock_guard order(write_mu_);
    return child->write_all(ctx, line);
}

Result<json> Client::call(const Ctx& ctx, const std::string& method, const json& params) {
    int64_t id = ++next_id_;
    auto ticket = pending_.open(id);
    if (!ticket) return Error("mcpclient: not running");
    if (kw::Status st = write(ctx, encode_request(id, method, params)); !st) return st.error();
    Envelope reply;
    switch (pending_.wait(ctx, *ticket, reply)) {
        case jsonrpc::PendingCalls::Outcome::replied:
            if (reply.error) return Error(reply.error->text());
            return std::move(reply.result);
        case jsonrpc::PendingCalls::Outcome::closed:
            return Error("mcpclient: process exited before responding to " + method);
        default:
            return Error(ctx.err());
    }
}

kw::Status Client::notify(const Ctx& ctx, const std::string& method, const json& params) {
    return write(ctx, encode_notification(method, params));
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
    std::string line = method == "ping" ? encode_result(id, json::object())
                                        : encode_error(id, -32601, "method not found: " + method);
    if (kw::Status st = write(ctx, line); !st) log::printf("mcpclient: {}: reply to {}: {}", name_, method, st.error().message());
}

void Client::read_loop() {
    process::Child* child = child_.get();
    MessageReader reader([child](char* buf, size_t n) { return child->read_out(buf, n); });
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
        if (!env->id) continue;  // notifications (log messages, list changes) need nothing
        if (!env->method.empty()) {
            answer_server_request(*env->id, env->method);
            continue;
        }
        pending_.deliver(std::move(*env));
    }
    const std::string& why = failure.message();
    if (!quiet_end(why)) log::printf("mcpclient: read error: {}", why);
    // Nothing more the server says can reach a caller: the calls waiting on it fail now
    // instead of at their time-outs, and a server that lingers on is ended.
    pending_.close_all();
    if (!quiet_end(why) || !child->ended_within(kExitGrace)) {
        {
            std::lock_guard lock(mu_);
            if (running_ && !quiet_end(why)) last_err_ = why;
        }
        child->kill();
    }
}

void Client::log_stderr() { process::log_error_lines(*child_, "mcp[" + name_ + "]: "); }

void Client::watch_exit() {
    process::Outcome outcome = child_->wait();
    {
        std::lock_guard lock(mu_);
        exited_ = true;
        if (running_ && !outcome.success()) last_err_ = "server exited: " + outcome.failure();
        running_ = false;
    }
    pending_.close_all();
}

}  // namespace kw::mcpclient
