#pragma once
// MCP mode: a Model Context Protocol server on standard input and output for an editor or
// assistant that starts this program as a child. JSON-RPC 2.0, one message per line; every
// tool call becomes one HTTP request to a running coordinator. Standard output carries
// protocol messages only (the log goes to standard error).
//
// One thread reads, handles and answers in order; nothing is shared.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "net/http_client.h"

namespace kw::app::mcp {

// Where the coordinator is and the key it wants.
struct Settings {
    std::string base;     // "http://host:port", no trailing slash
    std::string api_key;  // empty: none
};
Settings settings_from(const config::Config& cfg);

class Server {
public:
    Server(Settings settings, net::HttpClient client);

    // The answer to one input line, as one line of JSON with its line end; empty when the
    // line gets no answer (blank, not a request, a notification).
    std::string handle_line(std::string_view line);

    const Settings& settings() const { return settings_; }

private:
    // The tool's text, or the error to report in an error result.
    Result<std::string> callTool(const nlohmann::json& params);

    Settings settings_;
    net::HttpClient client_;
};

// The most a single input line may hold; a longer one ends the session.
inline constexpr size_t kMaxLine = 8u << 20;

// Answers the lines read from `in_fd` on `out_fd` until input ends, a line is too long or
// the output is gone. A last line without a line end is still handled.
void serve(Server& server, int in_fd, int out_fd);

// The mode's entry point; returns the exit status.
int runMcp(const config::Config& cfg);

}  // namespace kw::app::mcp
