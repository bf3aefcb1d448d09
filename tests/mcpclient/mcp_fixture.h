#pragma once
// Where the MCP servers of the tests live, and a look at the children this process has.

#include <string>

namespace kw::testing {

// node, and the entry scripts of the servers from npm and of the scripted one.
inline const char* kNode = "node";
inline std::string scripted_server() { return std::string(KW_SOURCE_DIR) + "/tests/mcpclient/scripted_server.mjs"; }
inline std::string npm_server(const std::string& package) {
    return std::string(KW_SOURCE_DIR) + "/tests/e2e/node_modules/@modelcontextprotocol/" + package + "/dist/index.js";
}

// Children of this process whose command line contains `text`, zombies (which have no
// command line left) counted under "<zombie>".
int children_with(const std::string& text);

}  // namespace kw::testing
