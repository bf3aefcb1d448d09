#pragma once
// The record every tool call returns, the registered tool, and the parameter map that
// models and clients hand to tools.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json_out.h"

namespace kw::tools {

// String keys to JSON values; may be null (no parameters at all) as well as an object.
using Params = nlohmann::json;

// A file change that was proposed instead of written.
struct ProposedChange {
    std::string path;
    std::string kind;
    std::string before;
    std::string after;
};

struct ToolResult {
    bool success = false;
    std::string output;
    std::string error;  // omitted from JSON when empty
    std::optional<ProposedChange> proposed;

    // {"success", "output", "error" (when set), "proposed" (when set)}
    json::Value to_json() const;
};

// A tool reports its own failures in the result; an error return is for anything it
// could not even describe that way, and the registry turns it into a failed result too.
using ToolFunc = std::function<Result<ToolResult>(const Ctx& ctx, const Params& params)>;

struct Tool {
    std::string name;
    std::string description;
    ToolFunc fn;
};

// A tool's failure with `message` as its error.
inline ToolResult failed(std::string message) {
    ToolResult r;
    r.error = std::move(message);
    return r;
}

inline ToolResult succeeded(std::string output) {
    ToolResult r;
    r.success = true;
    r.output = std::move(output);
    return r;
}

}  // namespace kw::tools
