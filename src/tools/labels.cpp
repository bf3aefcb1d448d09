#include "tools/labels.h"

#include <map>

namespace kw::tools {

std::string toolActivityLabel(const std::string& name) {
    static const std::map<std::string, std::string> labels = {
        {"list_dir", "Listing directory"},       {"fetch_url", "Reading the page"},
        {"read_file", "Reading file"},           {"shell_exec", "Running a command"},
        {"web_search", "Searching the web"},     {"write_file", "Writing file"},
        {"calculator", "Calculating"},           {"memory_add", "Saving to memory"},
        {"apply_patch", "Applying patch"},       {"memory_search", "Searching memory"},
        {"grep_workspace", "Searching workspace"},
    };
    auto it = labels.find(name);
    return it != labels.end() ? it->second : "Using " + name;
}

// The match is exact, and a name missing here counts as needing no trust, so a new tool that runs
// code must be added under its registered name.
bool needs_trusted_workspace(const std::string& name) { return name == "shell_exec" || name == "git_commit"; }

bool is_mcp_tool(const std::string& name) { return name.find('/') != std::string::npos; }

std::string untrusted_tool_message(const std::string& name) {
    return "workspace is not trusted — trust this folder (Settings) before using " + name +
           ", since it can run arbitrary code";
}

}  // namespace kw::tools
