#pragma once
// What the chain engine and the planner need from the rest of the system: a way to ask a
// model, and a way to run a tool.

#include <string>

#include <nlohmann/json.hpp>

#include "base/ctx.h"
#include "base/error.h"

namespace kw::chain {

class Invoker {
public:
    virtual ~Invoker() = default;
    // The answer's text.
    virtual Result<std::string> Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt) = 0;
};

struct ToolExecResult {
    bool Success = false;
    std::string Output;
    std::string Error;
};

class ToolExecutor {
public:
    virtual ~ToolExecutor() = default;
    // An error only when the tool does not exist; a tool's own failure is in the result.
    virtual Result<ToolExecResult> Execute(const Ctx& ctx, const std::string& name, const nlohmann::json& params) = 0;
    virtual bool Has(const std::string& name) const = 0;
};

}  // namespace kw::chain
