#pragma once
// Pieces of a run shared between the loop's files.

#include <set>
#include <string>
#include <vector>

#include "agent/loop.h"

namespace kw::agent {

inline constexpr int kMaxParseFailures = 3;

// The model's answer for one turn.
struct planCall {
    std::string name;
    tools::Params params;
};
struct planResponse {
    std::string thought;
    bool done = false;
    std::string summary;
    std::vector<planCall> tools;
};

// The names the prompt offers the model, and so the only ones a run executes.
std::set<std::string> offeredTools(const Loop& loop);

// The last line that is a plan object, else the span from the first '{' to the last '}'.
Result<planResponse> parsePlan(const std::string& answer);

struct PromptParts {
    int turn = 0;
    std::string open_context;
    std::string recall_block;
    std::string scratch;
    std::string task;
};
std::string buildAgentPrompt(const Loop& loop, const PromptParts& parts);
std::string wrapUpPrompt(const Loop& loop, const std::string& open_context, const std::string& scratch,
                         const std::string& task);

// The first `max` bytes (whole characters) and "…" when the text was longer.
std::string cut(const std::string& text, size_t max);

// Trimmed, backslashes as slashes, one leading slash dropped: the form read paths are
// remembered in.
std::string normalizePath(const std::string& path);

// Enforces trust, read-before-write and the apply mode in front of the real tools.
class guardedRunner final : public ToolRunner {
public:
    guardedRunner(ToolRunner* inner, const Loop& loop) : inner_(inner), loop_(loop), offered_(offeredTools(loop)) {}
    Result<tools::ToolResult> Execute(const Ctx& ctx, const std::string& name, const tools::Params& params) override;

private:
    std::string current(const std::string& path) const;
    ToolRunner* inner_;
    const Loop& loop_;
    const std::set<std::string> offered_;
    std::set<std::string> read_;
};

// Lets only the research tools through, for delegated subtasks.
class readOnlyToolRunner final : public ToolRunner {
public:
    explicit readOnlyToolRunner(ToolRunner* inner) : inner_(inner) {}
    Result<tools::ToolResult> Execute(const Ctx& ctx, const std::string& name, const tools::Params& params) override;

private:
    ToolRunner* inner_;
};

}  // namespace kw::agent
