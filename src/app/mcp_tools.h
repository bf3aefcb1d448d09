#pragma once
// The ten tools that MCP mode offers and how each call becomes one HTTP request to the
// coordinator.

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_out.h"

namespace kw::app::mcp {

// The `tools` list of a tools/list answer.
const json::Value& tool_list();

// One request to the coordinator: method, path below the base address and, when
// `has_body`, a JSON body.
struct CoordinatorCall {
    std::string method;
    std::string path;
    bool has_body = false;
    json::Value body;
};

// The request for a call of `name` with `arguments` (an object, or null when none were
// sent). Errors are the texts the caller reports: missing arguments, an unknown tool.
Result<CoordinatorCall> forwardingFor(const std::string& name, const nlohmann::json& arguments);

}  // namespace kw::app::mcp
