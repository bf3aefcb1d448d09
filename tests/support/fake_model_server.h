#pragma once
// A stand-in for model servers: speaks the Ollama-style API (/api/generate, /api/chat with
// tools, /api/tags, /api/embed, /api/embeddings, /api/show, /api/ps, /api/version) and the
// OpenAI-compatible API (/v1/models, /v1/chat/completions with tools and streamed tool call
// fragments, /v1/embeddings) with scripted answers, delays, statuses, broken streams and key
// checks, and records what it received. Runs on loopback only.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/headers.h"
#include "net/http.h"
#include "net/http_server.h"

namespace kw::testing {

// An answer chosen by what the prompt holds.
struct PromptRule {
    std::string contains;  // matched against the prompt (generate) or every message's content (chat)
    std::string response;
};

struct FakeScript {
    // Text answered by generate and chat; streamed in `chunks` when given, else word by word.
    std::string response = "Hello from the fake model.";
    // Checked in order before `response`: the first rule whose text occurs in the prompt
    // answers instead (streamed word by word).
    std::vector<PromptRule> rules;
    std::vector<std::string> chunks;
    std::string reasoning;          // chat: reasoning_content, sent before the content
    std::string fim_response = "/* filled */";  // generate with a suffix
    std::vector<std::string> models = {"llama3:8b"};
    int status = 200;               // any other status answers `error_body`
    std::string error_body = "{\"error\":\"scripted failure\"}";
    std::chrono::milliseconds delay{0};        // before the answer starts
    std::chrono::milliseconds chunk_delay{0};  // between streamed pieces
    int fail_after_chunks = -1;     // drop the connection after this many pieces
    std::string require_key;        // bearer key demanded by the /v1 endpoints
    int prompt_tokens = 7;
    int completion_tokens = 5;
    // Streamed pieces carry the steady-clock time (ns) at which they were written, so a
    // reader can measure how long each took to arrive.
    bool stamp_chunks = false;
    // Stamps in wall-clock milliseconds instead, for readers (a browser) that cannot read the
    // steady clock.
    bool stamp_wall_ms = false;
    // Per-path status overrides ("/api/tags" -> 404).
    std::map<std::string, int> path_status;
    // Sent as the Location header with any status other than 200 (scripted redirects).
    std::string location;
    // A prompt may steer its own answer: "sleep=N" waits N ms before answering (a model that
    // thinks long while the server answers everything else at once) and "pace=N" puts N ms
    // between streamed pieces.
    bool prompt_controls = false;
    // Writes "request METHOD PATH" to standard output as each request arrives.
    bool log_requests = false;
    // Answer 404 for a model not in `models`, as real servers do (a name without a tag
    // also matches its ":latest").
    bool strict_models = false;
    // JSON object text given as the arguments of every tool call, instead of a value drawn
    // from the tool's parameter schema.
    std::string tool_arguments;
};

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::string body;
    net::Headers headers;
    bool client_went_away = false;  // the caller hung up before the answer was complete
};

class FakeModelServer {
public:
    explicit FakeModelServer(FakeScript script = {}, std::string listen = "127.0.0.1:0");
    ~FakeModelServer();

    int port() const { return port_; }
    std::string url() const;      // http://127.0.0.1:PORT (Ollama-style base)
    std::string v1_url() const;   // http://127.0.0.1:PORT/v1 (OpenAI-compatible base)

    void set_script(FakeScript script);
    FakeScript script() const;

    std::vector<ReceivedRequest> received() const;
    size_t count(const std::string& path) const;
    // Waits (bounded) until some request's caller hung up; true when one did.
    bool wait_for_hangup(std::chrono::milliseconds timeout) const;
    void clear();

    void stop();

    // Deterministic embedding: a hashed bag of lower-cased words, unit length, so texts
    // sharing words score high.
    static std::vector<float> embed(const std::string& text, size_t dims = 64);

private:
    void handle(net::Request& r, net::ResponseWriter& w);
    void ollama_chat(net::Request& r, net::ResponseWriter& w, const FakeScript& s, const nlohmann::json& req,
                     size_t index);
    void openai_chat(net::Request& r, net::ResponseWriter& w, const FakeScript& s, const nlohmann::json& req,
                     size_t index);
    size_t record(const net::Request& r);
    void mark_hangup(size_t index);
    bool pause(const net::Request& r, std::chrono::milliseconds d) const;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    FakeScript script_;
    std::vector<ReceivedRequest> received_;
    std::unique_ptr<net::HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
    bool stopped_ = false;
};

}  // namespace kw::testing
