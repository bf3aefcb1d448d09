#pragma once
// The coding agent: one task worked on in turns. Each turn one prompt goes to the model,
// which answers with a JSON plan (thought, done, summary, tool calls); the calls run
// through a guard that enforces trust, read-before-write and the apply mode, and their
// results feed the next turn. Every step is reported as a TurnEvent and mirrored as an
// activity record.
//
// Thread safety: a Loop is a set of settings and may run many times at once; each run's
// state (scratch, edits, read paths) lives on the running thread. The invoker, the tool
// runner and the reader must be safe for concurrent use.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json_out.h"
#include "tools/tool.h"

namespace kw::dispatch {
class Pool;
}
namespace kw::tools {
class Registry;
}
namespace kw::workspace {
class FS;
}

namespace kw::agent {

// A change to a file, written already or only proposed, depending on the apply mode.
struct ProposedEdit {
    std::string id;
    std::string path;
    std::string kind;  // "write_file" or "apply_patch"
    std::string summary;
    std::string before;
    std::string after;
};
json::Value to_json(const ProposedEdit& e);

// One reported step of a run.
struct TurnEvent {
    std::string type{};  // plan, thought, tool_start, tool_result, error, edit_proposed, done
    int turn = 0;
    std::string tool{};
    std::string output{};
    std::string message{};
    std::string provider{};
    std::optional<ProposedEdit> edit{};
    bool done = false;
    bool limit_reached = false;
};
json::Value to_json(const TurnEvent& e);

class Invoker {
public:
    virtual ~Invoker() = default;
    virtual Result<std::string> Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt,
                                       const std::string& provider) = 0;
};

// The execution pool; "hybrid" races nodes and providers.
class PoolInvoker final : public Invoker {
public:
    explicit PoolInvoker(const dispatch::Pool& pool) : pool_(pool) {}
    Result<std::string> Invoke(const Ctx& ctx, const std::string& model, const std::string& prompt,
                               const std::string& provider) override;

private:
    const dispatch::Pool& pool_;
};

class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    virtual Result<tools::ToolResult> Execute(const Ctx& ctx, const std::string& name, const tools::Params& params) = 0;
};

class RegistryRunner final : public ToolRunner {
public:
    explicit RegistryRunner(const tools::Registry& reg) : reg_(reg) {}
    Result<tools::ToolResult> Execute(const Ctx& ctx, const std::string& name, const tools::Params& params) override;

private:
    const tools::Registry& reg_;
};

class FileReader {
public:
    virtual ~FileReader() = default;
    virtual Result<std::string> Read(const std::string& path) = 0;
};

// Reads through the workspace file system, so proposals see only what the tools may see.
class FSReader final : public FileReader {
public:
    explicit FSReader(const workspace::FS* fs) : fs_(fs) {}
    Result<std::string> Read(const std::string& path) override;

private:
    const workspace::FS* fs_;
};

using EventFn = std::function<void(const TurnEvent&)>;
using RecallFn = std::function<std::vector<std::string>(const Ctx&, const std::string&)>;

// What a run leaves: its final message, its edits in order, and the error that ended it
// (ok when it ended by itself, at the turn limit or by cancellation).
struct RunOutcome {
    std::string message;
    std::vector<ProposedEdit> edits;
    Status status;
};

// A tool offered to the model beyond the built-in set, by its registered name.
struct ToolOffer {
    std::string name;
    std::string description;
};

struct Loop {
    int MaxTurns = 40;
    int ContextTokens = 4096;
    int ReserveTokens = 512;
    std::string Root;
    bool Propose = false;
    bool Trusted = false;
    FileReader* Reader = nullptr;
    std::string ModePreamble;
    Invoker* invoker = nullptr;
    ToolRunner* Tools = nullptr;
    RecallFn Recall;
    // Offered and run only in a trusted workspace (the MCP servers' tools).
    std::vector<ToolOffer> ExtraTools;

    RunOutcome Run(const Ctx& ctx, const std::string& task, const std::string& open_context, const std::string& model,
                   const std::string& provider, activity::Emitter* emitter, const EventFn& on_event) const;

    // The delegate_subtask pseudo-tool: a read-only child run on a focused question.
    tools::ToolResult runDelegatedSubtask(const Ctx& ctx, const tools::Params& params, const std::string& model,
                                          const std::string& provider) const;
};

}  // namespace kw::agent
