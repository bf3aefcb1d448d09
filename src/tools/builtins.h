#pragma once
// The general-purpose tools and the functions that register them, in the order the
// coordinator calls them: RegisterBuiltins, RegisterWorkspaceTools, RegisterGitTools.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/registry.h"

namespace kw::memory {
class VectorStore;
}
namespace kw::workspace {
class FS;
}

namespace kw::tools {

struct ShellConfig {
    bool Enabled = true;
    std::chrono::milliseconds Timeout{0};  // zero: 30 s
    int MaxOutput = 0;                     // bytes of standard output; zero: 65536
    std::vector<std::string> AllowList;
    std::vector<std::string> DenyList = {"rm -rf /", "mkfs", "dd ", ":(){ :|:& };:", "shutdown", "reboot", "halt", "init "};
    std::string WorkingDir;  // empty: /tmp
};

// Where the network tools go. The defaults are the public web; tests point them at a
// local server.
struct WebConfig {
    // Scheme and host (and port) of the search engine's HTML results page; the path
    // /html/ and the parameter q are fixed.
    std::string search_base_url = "https://html.duckduckgo.com";
    std::chrono::milliseconds search_timeout{15000};
    std::chrono::milliseconds fetch_timeout{20000};
    // Hosts reached whatever their address ("host" or "host:port"); everything else must be
    // a public address. The search page's host and port are always allowed.
    std::vector<std::string> allow_hosts;
};

// calculator, echo, web_search, fetch_url, shell_exec (unless disabled; no settings means
// the defaults) and, when `mem` is enabled, memory_search and memory_add.
void RegisterBuiltins(Registry& reg, memory::VectorStore* mem, const ShellConfig* shell = nullptr,
                      const WebConfig& web = {});

// The tools that work on files of the open workspace.
void RegisterWorkspaceTools(Registry& reg, workspace::FS* fs);

// git_commit, committing in whatever folder `root` names at the time of the call.
void RegisterGitTools(Registry& reg, std::function<std::string()> root);

// The tool functions, for callers that run one without a registry.
ToolFunc calculator_tool();
ToolFunc echo_tool();
ToolFunc web_search_tool(const WebConfig& web);
ToolFunc fetch_url_tool(const WebConfig& web);
ToolFunc shell_exec_tool(const ShellConfig& cfg);

}  // namespace kw::tools
