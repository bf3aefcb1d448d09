#include "support/fake_model_server.h"
#include "support/fake_wire.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

namespace kw::testing {

using nlohmann::json;

namespace fake {

// The scripted answer for a prompt, and whether a prompt rule chose it.
std::pair<std::string, bool> answer_for(const FakeScript& s, const std::string& prompt) {
    for (const auto& rule : s.rules)
        if (prompt.find(rule.contains) != std::string::npos) return {rule.response, true};
    return {s.response, false};
}

// The chat messages' contents, one per line, for matching prompt rules.
std::string chat_prompt(const json& req) {
    std::string out;
    if (!req.is_object() || !req.contains("messages") || !req["messages"].is_array()) return out;
    for (const auto& m : req["messages"])
        if (m.is_object() && m.contains("content") && m["content"].is_string()) out += m["content"].get<std::string>() + "\n";
    return out;
}

std::vector<std::string> pieces_of(const FakeScript& s, const std::string& text, bool by_rule) {
    if (!s.chunks.empty() && !by_rule) return s.chunks;
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        cur.push_back(c);
        if (c == ' ') {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string iso_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string stamp(const FakeScript& s) {
    if (s.stamp_wall_ms)
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The number after "name=" in the prompt, when prompt controls are on and it is there.
std::chrono::milliseconds control(const FakeScript& s, const std::string& prompt, const std::string& name,
                                  std::chrono::milliseconds fallback) {
    if (!s.prompt_controls) return fallback;
    size_t at = prompt.find(name + "=");
    if (at == std::string::npos) return fallback;
    at += name.size() + 1;
    size_t end = at;
    while (end < prompt.size() && end - at < 9 && std::isdigit(static_cast<unsigned char>(prompt[end]))) ++end;
    if (end == at) return fallback;
    return std::chrono::milliseconds(std::stol(prompt.substr(at, end - at)));
}

void write_json(net::ResponseWriter& w, int status, const json& body) {
    w.header().set("Content-Type", "application/json");
    w.write_header(status);
    w.write(body.dump() + "\n");
}

bool knows_model(const FakeScript& s, const std::string& model) {
    if (!s.strict_models) return true;
    for (const auto& m : s.models)
        if (m == model || m == model + ":latest") return true;
    return false;
}

std::vector<std::string> inputs_of(const json& req) {
    std::vector<std::string> out;
    const json input = req.is_object() && req.contains("input") ? req["input"] : json();
    if (input.is_string()) out.push_back(input.get<std::string>());
    if (input.is_array())
        for (const auto& x : input) out.push_back(x.is_string() ? x.get<std::string>() : x.dump());
    return out;
}

std::string base64_floats(const std::vector<float>& v) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes(v.size() * 4, '\0');
    std::memcpy(bytes.data(), v.data(), bytes.size());  // little-endian on every machine this runs on
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

}  // namespace fake

using namespace fake;

FakeModelServer::FakeModelServer(FakeScript script, std::string listen) : script_(std::move(script)) {
    server_ = std::make_unique<net::HttpServer>(listen, [this](net::Request& r, net::ResponseWriter& w) { handle(r, w); });
    auto st = server_->listen();
    if (!st) throw std::runtime_error("fake model server: " + st.error().message());
    port_ = server_->port();
    thread_ = std::thread([this] { (void)server_->serve(); });
}

FakeModelServer::~FakeModelServer() { stop(); }

void FakeModelServer::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    (void)server_->shutdown(Ctx::background().with_timeout(std::chrono::seconds(2)));
    thread_.join();
}

std::string FakeModelServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeModelServer::v1_url() const { return url() + "/v1"; }

void FakeModelServer::set_script(FakeScript script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
}

FakeScript FakeModelServer::script() const {
    std::lock_guard lock(mu_);
    return script_;
}

std::vector<ReceivedRequest> FakeModelServer::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

size_t FakeModelServer::count(const std::string& path) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                             [&](const ReceivedRequest& r) { return r.path == path; }));
}

bool FakeModelServer::wait_for_hangup(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        return std::any_of(received_.begin(), received_.end(), [](const ReceivedRequest& r) { return r.client_went_away; });
    });
}

void FakeModelServer::clear() {
    std::lock_guard lock(mu_);
    received_.clear();
}

size_t FakeModelServer::record(const net::Request& r) {
    std::lock_guard lock(mu_);
    received_.push_back({r.method, r.path, r.body, r.headers, false});
    return received_.size() - 1;
}

void FakeModelServer::mark_hangup(size_t index) {
    {
        std::lock_guard lock(mu_);
        if (index < received_.size()) received_[index].client_went_away = true;
    }
    cv_.notify_all();
}

// Sleeps for `d` unless the caller hangs up first; false when it did.
bool FakeModelServer::pause(const net::Request& r, std::chrono::milliseconds d) const {
    if (d.count() <= 0) return !r.ctx.done();
    return !r.ctx.wait_for(d);
}

std::vector<float> FakeModelServer::embed(const std::string& text, size_t dims) {
    std::vector<float> v(dims, 0.0f);
    std::string word;
    auto add = [&] {
        if (word.empty()) return;
        size_t h = std::hash<std::string>{}(word);
        v[h % dims] += 1.0f;
        word.clear();
    };
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        else add();
    }
    add();
    float norm = 0;
    for (float x : v) norm += x * x;
    if (norm == 0) v[0] = 1.0f;
    else for (float& x : v) x /= std::sqrt(norm);
    return v;
}

void FakeModelServer::handle(net::Request& r, net::ResponseWriter& w) {
    size_t index = record(r);
    FakeScript s = script();
    if (s.log_requests) {
        std::printf("request %s %s\n", r.method.c_str(), r.path.c_str());
        std::fflush(stdout);
    }
    auto gone = [&] {
        mark_hangup(index);
    };

    bool is_v1 = r.path.starts_with("/v1/");
    if (is_v1 && !s.require_key.empty() && r.headers.get("Authorization") != "Bearer " + s.require_key) {
        write_json(w, 401, {{"error", {{"message", "Incorrect API key provided"}, {"type", "invalid_request_error"}}}});
        return;
    }
    if (!pause(r, s.delay)) return gone();
    int status = s.status;
    if (auto it = s.path_status.find(r.path); it != s.path_status.end()) status = it->second;
    if (status != 200) {
        w.header().set("Content-Type", "application/json");
        if (!s.location.empty()) w.header().set("Location", s.location);
        w.write_header(status);
        w.write(s.error_body);
        return;
    }

    json req = json::object();
    if (!r.body.empty()) {
        req = json::parse(r.body, nullptr, false);
        if (req.is_discarded()) {
            write_json(w, 400, {{"error", "invalid JSON body"}});
            return;
        }
    }
    std::string model = req.is_object() ? req.value("model", std::string()) : std::string();

    if (r.method == "GET" && r.path == "/api/tags") {
        json models = json::array();
        for (const auto& m : s.models) models.push_back({{"name", m}, {"model", m}, {"size", 4661224676LL}});
        write_json(w, 200, {{"models", models}});
        return;
    }
    if (r.method == "GET" && r.path == "/v1/models") {
        json data = json::array();
        for (const auto& m : s.models) data.push_back({{"id", m}, {"object", "model"}, {"owned_by", "fake"}});
        write_json(w, 200, {{"object", "list"}, {"data", data}});
        return;
    }
    // Real servers refuse a model they lack before anything else.
    if (r.method == "POST" && (r.path == "/api/chat" || r.path == "/api/generate" || r.path == "/api/embed") &&
        !knows_model(s, model))
        return write_json(w, 404, {{"error", "model '" + model + "' not found"}});
    if (r.method == "POST" && (r.path == "/v1/chat/completions" || r.path == "/v1/embeddings") && !knows_model(s, model))
        return write_json(w, 404, {{"error", {{"message", "The model `" + model + "` does not exist or you do not have access to it."},
                                              {"type", "invalid_request_error"}, {"param", nullptr}, {"code", "model_not_found"}}}});
    if (r.method == "POST" && r.path == "/api/embeddings") {
        std::string prompt = req.value("prompt", std::string());
        write_json(w, 200, {{"embedding", embed(prompt)}});
        return;
    }
    if (r.method == "POST" && r.path == "/api/generate") {
        bool stream = req.value("stream", true);  // Ollama streams unless told otherwise
        bool fim = req.contains("suffix");
        std::string prompt = req.value("prompt", std::string());
        auto [answer, by_rule] = answer_for(s, prompt);
        std::string text = fim ? s.fim_response : answer;
        if (!pause(r, control(s, prompt, "sleep", std::chrono::milliseconds(0)))) return gone();
        s.chunk_delay = control(s, prompt, "pace", s.chunk_delay);
        if (!stream) {
            write_json(w, 200, {{"model", model}, {"created_at", iso_now()}, {"response", text}, {"done", true},
                                {"prompt_eval_count", s.prompt_tokens}, {"eval_count", s.completion_tokens}});
            return;
        }
        w.header().set("Content-Type", "application/x-ndjson");
        w.write_header(200);
        auto pieces = pieces_of(s, answer, by_rule);
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (s.fail_after_chunks >= 0 && static_cast<int>(i) == s.fail_after_chunks) return w.abort();
            if (i > 0 && !pause(r, s.chunk_delay)) return gone();
            std::string piece = s.stamp_chunks ? stamp(s) : pieces[i];
            json line = {{"model", model}, {"created_at", iso_now()}, {"response", piece}, {"done", false}};
            if (w.write(line.dump() + "\n") == 0 || !w.flush()) return gone();
        }
        json last = {{"model", model}, {"created_at", iso_now()}, {"response", ""}, {"done", true},
                     {"prompt_eval_count", s.prompt_tokens}, {"eval_count", s.completion_tokens}};
        w.write(last.dump() + "\n");
        return;
    }
    if (r.method == "POST" && (r.path == "/v1/chat/completions" || r.path == "/api/chat")) {
        std::string prompt = chat_prompt(req);
        if (!pause(r, control(s, prompt, "sleep", std::chrono::milliseconds(0)))) return gone();
        s.chunk_delay = control(s, prompt, "pace", s.chunk_delay);
        if (r.path == "/api/chat") return ollama_chat(r, w, s, req, index);
        return openai_chat(r, w, s, req, index);
    }
    if (r.method == "POST" && r.path == "/api/embed") {
        json embeddings = json::array();
        for (const auto& text : inputs_of(req)) embeddings.push_back(embed(text));
        write_json(w, 200, {{"model", model}, {"embeddings", embeddings}, {"total_duration", 1000},
                            {"load_duration", 100}, {"prompt_eval_count", s.prompt_tokens}});
        return;
    }
    if (r.method == "POST" && r.path == "/v1/embeddings") {
        json data = json::array();
        auto texts = inputs_of(req);
        bool base64 = req.value("encoding_format", std::string()) == "base64";
        for (size_t i = 0; i < texts.size(); ++i) {
            json e = {{"object", "embedding"}, {"index", i}};
            auto v = embed(texts[i]);
            e["embedding"] = base64 ? json(base64_floats(v)) : json(v);
            data.push_back(e);
        }
        write_json(w, 200, {{"object", "list"}, {"data", data}, {"model", model},
                            {"usage", {{"prompt_tokens", s.prompt_tokens}, {"total_tokens", s.prompt_tokens}}}});
        return;
    }
    if (r.method == "GET" && r.path == "/api/version") return write_json(w, 200, {{"version", "0.12.0"}});
    if (r.method == "GET" && r.path == "/api/ps") return write_json(w, 200, {{"models", json::array()}});
    if (r.method == "POST" && r.path == "/api/show") {
        write_json(w, 200, {{"modelfile", "FROM " + model}, {"details", {{"family", "llama"}, {"format", "gguf"}}},
                            {"capabilities", {"completion", "tools"}}});
        return;
    }
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(404);
    w.write("404 page not found\n");
}

}  // namespace kw::testing
