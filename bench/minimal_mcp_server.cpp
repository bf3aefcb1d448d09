// The cheapest MCP server speaking standard input and output, as the baseline of the MCP
// client benchmark: one JSON message per line, answered at once. `initialize` and
// `tools/list` get the least a client accepts; every `tools/call` gets "Echo: <message>".

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        auto msg = nlohmann::json::parse(line, nullptr, false);
        if (!msg.is_object() || !msg.contains("id")) continue;
        const std::string method = msg.value("method", "");
        nlohmann::json result = nlohmann::json::object();
        if (method == "initialize") {
            result = {{"protocolVersion", msg["params"].value("protocolVersion", "")},
                      {"capabilities", {{"tools", nlohmann::json::object()}}},
                      {"serverInfo", {{"name", "minimal"}, {"version", "1"}}}};
        } else if (method == "tools/list") {
            result = {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}};
        } else if (method == "tools/call") {
            std::string text = "Echo: " + msg["params"]["arguments"].value("message", "");
            result = {{"content", {{{"type", "text"}, {"text", text}}}}};
        }
        std::cout << nlohmann::json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump() << '\n'
                  << std::flush;
    }
}
