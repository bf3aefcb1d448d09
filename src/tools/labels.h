#pragma once
// Short texts that tell a user what a running tool is doing, and which tools may only run
// in a trusted workspace.

#include <string>

namespace kw::tools {

// "Reading the page" for fetch_url, ...; "Using <name>" for any tool without its own label.
std::string toolActivityLabel(const std::string& name);

// Tools that run arbitrary code on this machine (a shell command, git hooks): callers only
// run them for a workspace the user has trusted.
bool needs_trusted_workspace(const std::string& name);

// Tools of the configured MCP servers, registered as "server/tool". They may run anything
// their server does, so an open folder must be trusted before they run for it.
bool is_mcp_tool(const std::string& name);

// The refusal for such a tool in an untrusted workspace.
std::string untrusted_tool_message(const std::string& name);

}  // namespace kw::tools
