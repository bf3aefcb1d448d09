#include "app/mcp_server.h"

#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "app/mcp_tools.h"
#include "base/fsutil.h"
#include "base/json_in.h"
#include "base/log.h"
#include "base/strings.h"

namespace kw::app::mcp {

namespace {

using namespace std::chrono_literals;

constexpr auto kCoordinatorTimeout = 120s;
constexpr size_t kReadChunk = 64 << 10;
constexpr int kMethodNotFound = -32601;

// One input line decoded. The id is kept as it came so the answer echoes it; an id of
// null is still an id.
struct RpcRequest {
    bool has_id = false;
    nlohmann::json id;
    std::string method;
    nlohmann::json params;  // null when absent
};

Result<RpcRequest> decode_request(std::string_view line) {
    auto doc = json::parse_json_body(line);
    if (!doc) return doc.error();
    RpcRequest req;
    std::string version;
    json::ObjectDecoder d(*doc, "mcp.rpcRequest");
    d.field("jsonrpc", &version).field("method", &req.method).field("params", &req.params);
    if (!d.status()) return d.status().error();
    if (doc->is_object()) {
        for (auto it = doc->begin(); it != doc->end(); ++it) {
            // An exact "id" wins over a differently cased one, as when decoding a record.
            if (it.key() == "id" || (!req.has_id && strcasecmp(it.key().c_str(), "id") == 0)) {
                req.has_id = true;
                req.id = it.value();
            }
        }
    }
    return req;
}

std::string respond(const RpcRequest& req, const char* kind, json::Value payload) {
    json::Value out = json::Value::object();
    out["jsonrpc"] = "2.0";
    if (req.has_id) out["id"] = req.id;
    out[kind] = std::move(payload);
    return json::encode(out);
}

json::Value text_result(const std::string& text, bool is_error) {
    std::map<std::string, json::Value> result = {
        {"content", json::Value::array({json::sorted_object({{"type", "text"}, {"text", text}})})}};
    if (is_error) result["isError"] = true;
    return json::sorted_object(result);
}

const json::Value& initialize_result() {
    static const json::Value v = json::sorted_object({
        {"protocolVersion", "2024-11-05"},
        {"capabilities", json::sorted_object({{"tools", json::Value::object()}})},
        {"serverInfo", json::sorted_object({{"name", "kilnworth-mcp"}, {"version", "0.1.0"}})},
    });
    return v;
}

}  // namespace

Settings settings_from(const config::Config& cfg) {
    std::string base = cfg.coordinator.empty() ? fmt::format("127.0.0.1:{}", cfg.port) : cfg.coordinator;
    if (!base.starts_with("http://") && !base.starts_with("https://")) base = "http://" + base;
    return {trim_trailing_slashes(base), cfg.auth.Key()};
}

Server::Server(Settings settings, net::HttpClient client) : settings_(std::move(settings)), client_(std::move(client)) {}

std::string Server::handle_line(std::string_view raw) {
    const std::string line = trim_space(raw);
    if (line.empty()) return "";
    auto req = decode_request(line);
    if (!req) return "";  // not a request: nothing to answer, nothing to answer to

    const std::string& m = req->method;
    if (m == "initialize") return respond(*req, "result", initialize_result());
    if (m == "notifications/initialized") return "";
    if (m == "ping") return respond(*req, "result", json::Value::object());
    if (m == "tools/list") return respond(*req, "result", json::sorted_object({{"tools", tool_list()}}));
    if (m == "tools/call") {
        auto text = callTool(req->params);
        if (!text) return respond(*req, "result", text_result("Error: " + text.error().message(), true));
        return respond(*req, "result", text_result(*text, false));
    }
    if (!req->has_id) return "";  // an unknown notification
    return respond(*req, "error", json::Value{{"code", kMethodNotFound}, {"message", "method not found: " + m}});
}

Result<std::string> Server::callTool(const nlohmann::json& params) {
    // Absent params decode like an empty document.
    if (params.is_null()) return Error("unexpected end of JSON input");
    std::string name;
    nlohmann::json arguments;
    json::ObjectDecoder d(params, "mcp.toolCallParams");
    d.field("name", &name).object_field("arguments", &arguments);
    if (!d.status()) return d.status().error();

    auto call = forwardingFor(name, arguments);
    if (!call) return call.error();
    net::ClientRequest req;
    req.method = call->method;
    req.url = settings_.base + call->path;
    if (call->has_body) {
        req.headers.set("Content-Type", "application/json");
        req.body = json::encode_compact(call->body);
    }
    if (!settings_.api_key.empty()) req.headers.set("Authorization", "Bearer " + settings_.api_key);
    auto res = client_.send(Ctx::background(), req);
    if (!res) return res.error();
    if (res->status >= 300) return Error(fmt::format("coordinator returned {}: {}", res->status, trim_space(res->body)));
    return std::move(res->body);
}

void serve(Server& server, int in_fd, int out_fd) {
    std::string buf;
    size_t start = 0;    // where the unhandled input begins
    size_t scanned = 0;  // bytes from `start` known to hold no line end
    bool eof = false;
    while (true) {
        size_t nl = buf.find('\n', start + scanned);
        if (nl == std::string::npos) {
            scanned = buf.size() - start;
            if (scanned >= kMaxLine) break;
            if (eof) {
                if (scanned == 0) return;
                nl = buf.size();  // a last line without its line end
            } else {
                // Handled lines go before reading more, so the buffer holds at most one line
                // and one read.
                buf.erase(0, start);
                start = 0;
                const size_t old = buf.size();
                buf.resize(old + kReadChunk);
                const ssize_t n = ::read(in_fd, buf.data() + old, kReadChunk);
                buf.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) log::printf("mcp: read standard input: {}", std::strerror(errno));
                if (n <= 0) eof = true;
                continue;
            }
        }
        if (nl - start >= kMaxLine) break;
        std::string answer = server.handle_line(std::string_view(buf).substr(start, nl - start));
        start = std::min(nl + 1, buf.size());
        scanned = 0;
        if (answer.empty()) continue;
        if (int err = write_all(out_fd, answer); err != 0) {
            log::printf("mcp: write standard output: {}", std::strerror(err));
            return;
        }
    }
    log::printf("mcp: input line longer than {} bytes; stopping", kMaxLine);
}

int runMcp(const config::Config& cfg) {
    Settings settings = settings_from(cfg);
    net::ClientOptions opts;
    opts.timeout = kCoordinatorTimeout;
    Server server(settings, net::HttpClient(opts));
    log::printf("kilnworth MCP server on stdio → coordinator {}", settings.base);
    serve(server, STDIN_FILENO, STDOUT_FILENO);
    return 0;
}

}  // namespace kw::app::mcp
