// The agent loop against a scripted model and the real workspace tools on a temporary
// folder: turns, the guard's refusals, proposals against writes, the turn limit, parse
// failures, delegation and cancellation.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

#include "agent/internal.h"
#include "agent/loop.h"
#include "base/fsutil.h"
#include "support/child_process.h"
#include "tools/builtins.h"
#include "tools/registry.h"
#include "workspace/fs.h"

namespace kw::agent {
namespace {

using nlohmann::json;

// Answers in order; once the script runs out, every answer is the last one.
class ScriptedModel final : public Invoker {
public:
    explicit ScriptedModel(std::vector<std::string> answers) : answers_(answers.begin(), answers.end()) {}
    Result<std::string> Invoke(const Ctx&, const std::string&, const std::string& prompt, const std::string&) override {
        std::lock_guard lock(mu_);
        prompts.push_back(prompt);
        if (answers_.empty()) return Error("script exhausted");
        std::string a = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
        if (a == "FAIL") return Error("model down");
        return a;
    }
    std::vector<std::string> prompts;

private:
    std::mutex mu_;
    std::deque<std::string> answers_;
};

std::string call(const std::string& tool, const json& params, const std::string& thought = "t") {
    return json({{"thought", thought}, {"done", false}, {"tools", {{{"name", tool}, {"params", params}}}}}).dump();
}
std::string done(const std::string& summary) { return json({{"done", true}, {"summary", summary}}).dump(); }

struct Fixture {
    testing::TempDir dir;
    std::unique_ptr<workspace::FS> fs;
    tools::Registry reg;
    std::unique_ptr<RegistryRunner> runner;
    std::unique_ptr<FSReader> reader;
    Loop loop;
    std::vector<TurnEvent> events;

    Fixture() {
        dir.write("web/code.html", "<p>old</p>\n");
        fs = std::move(*workspace::FS::NewFS({dir.path(), 512 * 1024, {}}));
        tools::RegisterWorkspaceTools(reg, fs.get());
        runner = std::make_unique<RegistryRunner>(reg);
        reader = std::make_unique<FSReader>(fs.get());
        loop.Root = dir.path();
        loop.Reader = reader.get();
        loop.Tools = runner.get();
        loop.MaxTurns = 10;
    }
    RunOutcome run(ScriptedModel& model, const Ctx& ctx = Ctx::background()) {
        loop.invoker = &model;
        return loop.Run(ctx, "fix it", "", "m", "", nullptr, [&](const TurnEvent& e) { events.push_back(e); });
    }
    std::string file() const { return *read_file(dir.file("web/code.html")); }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.type);
        return out;
    }
};

TEST(AgentLoop, ReadThenPatchAppliesOrProposes) {
    for (bool propose : {false, true}) {
        Fixture f;
        f.loop.Propose = propose;
        ScriptedModel model({call("read_file", {{"path", "/web\\code.html"}}),
                             call("write_file", {{"path", "web/code.html"}, {"content", "<p>new</p>\n"}}),
                             "Done now:\n" + done("ok")});
        auto out = f.run(model);
        ASSERT_TRUE(out.status.ok());
        EXPECT_EQ(out.message, "ok");
        ASSERT_EQ(out.edits.size(), 1u);
        EXPECT_EQ(out.edits[0].before, "<p>old</p>\n");
        EXPECT_EQ(out.edits[0].after, "<p>new</p>\n");
        EXPECT_EQ(f.file(), propose ? "<p>old</p>\n" : "<p>new</p>\n");
        if (propose) {
            EXPECT_EQ(out.edits[0].summary, "proposed write to web/code.html");
        }
        EXPECT_EQ(f.types(), (std::vector<std::string>{"plan", "thought", "tool_start", "tool_result", "plan",
                                                       "thought", "tool_start", "tool_result", "edit_proposed", "plan",
                                                       "done"}));
        // The read result reaches the next turn's prompt.
        EXPECT_NE(model.prompts[1].find("Prior tool results:\n[read_file] <p>old</p>"), std::string::npos);
        EXPECT_NE(model.prompts[0].find("Turn 1.\n\nTask:\nfix it"), std::string::npos);
    }
}

TEST(AgentLoop, GuardRefusalsAndUntrustedInput) {
    struct Case {
        const char* name;
        std::string answer;
        std::string error;
    } cases[] = {
        {"write before read", call("write_file", {{"path", "web/code.html"}, {"content", "x"}}),
         "read_file required before write_file on this path"},
        {"blank content", call("write_file", {{"path", "web/code.html"}, {"content", "  "}}), "content required"},
        {"untrusted shell", call("shell_exec", {{"command", "echo hi"}}),
         "workspace is not trusted — trust this folder (Settings) before the agent can use shell_exec, since it can "
         "run arbitrary code"},
        {"invented tool", call("format_disk", json::object()),
         "tool \"format_disk\" is not available — use one of the tools listed in the prompt"},
        // Registered, but the prompt never offered it: a model does not get to pick it.
        {"registered but not offered", call("echo", {{"text", "x"}}),
         "tool \"echo\" is not available — use one of the tools listed in the prompt"},
        {"mcp tool, untrusted", call("shell/run", {{"command", "touch owned"}}),
         "workspace is not trusted — trust this folder (Settings) before the agent can use shell/run, since it can "
         "run arbitrary code"},
        {"patch text missing", call("apply_patch", {{"path", "web/code.html"}, {"old", "absent"}, {"new", "y"}}),
         "old text not found in file"},
        {"outside read", call("read_file", {{"path", "../../etc/passwd"}}), ""},
        {"wrong param types", call("read_file", {{"path", 42}}), "missing path"},
        {"empty subtask", call("delegate_subtask", {{"context", "x"}}),
         "delegate_subtask requires a non-empty \"query\" param"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.loop.Propose = true;
        int outside_runs = 0;
        for (const char* name : {"echo", "shell/run"})
            f.reg.Register(name, "", [&](const Ctx&, const tools::Params&) -> Result<tools::ToolResult> {
                ++outside_runs;
                return tools::succeeded("ran");
            });
        // Offered only to a trusted run, which this is not.
        f.loop.ExtraTools = {{"shell/run", "runs a command"}};
        ScriptedModel model({c.answer, done("ok")});
        auto out = f.run(model);
        ASSERT_TRUE(out.status.ok()) << c.name;
        EXPECT_TRUE(out.edits.empty()) << c.name;
        ASSERT_GE(f.events.size(), 4u) << c.name;
        EXPECT_EQ(f.events[3].type, "error") << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(f.events[3].output, c.error) << c.name;
        }
        EXPECT_EQ(f.file(), "<p>old</p>\n") << c.name;
        EXPECT_EQ(outside_runs, 0) << c.name;
    }
    Fixture f;
    Loop& l = f.loop;
    l.ExtraTools = {{"shell/run", "runs\na command"}};
    EXPECT_EQ(buildAgentPrompt(l, {1, "", "", "", "t"}).find("shell_exec,"), std::string::npos);
    EXPECT_EQ(buildAgentPrompt(l, {1, "", "", "", "t"}).find("shell/run"), std::string::npos);
    l.Trusted = true;
    EXPECT_NE(buildAgentPrompt(l, {1, "", "", "", "t"}).find("delegate_subtask, git_commit, shell_exec.\n"),
              std::string::npos);
    EXPECT_NE(buildAgentPrompt(l, {1, "", "", "", "t"}).find("\n- shell/run: runs a command\n"), std::string::npos);
}

TEST(AgentLoop, TrustedRunsOfferAndRunMcpTools) {
    Fixture f;
    f.loop.Trusted = true;
    f.loop.ExtraTools = {{"files/stat", "file facts"}};
    std::vector<std::string> ran;
    for (const char* name : {"files/stat", "files/delete"})
        f.reg.Register(name, "", [&ran, name](const Ctx&, const tools::Params&) -> Result<tools::ToolResult> {
            ran.push_back(name);
            return tools::succeeded("ok");
        });
    ScriptedModel model({call("files/stat", json::object()), call("files/delete", json::object()), done("fine")});
    EXPECT_EQ(f.run(model).message, "fine");
    EXPECT_EQ(ran, std::vector<std::string>{"files/stat"});
}

TEST(AgentLoop, ParsesTolerantlyAndStopsAfterThreeBadAnswers) {
    EXPECT_EQ(parsePlan("Sure!\n" + done("a"))->summary, "a");
    EXPECT_EQ(parsePlan("```json\n{\n \"done\": true,\n \"summary\": \"b\"\n}\n```")->summary, "b");
    EXPECT_FALSE(parsePlan("{\"done\": \"yes\"}"));
    EXPECT_FALSE(parsePlan("{\"tools\": [{\"name\": \"x\", \"params\": \"y\"}]}"));
    EXPECT_FALSE(parsePlan("just prose"));

    Fixture f;
    ScriptedModel model({"I think I will read the file."});
    auto out = f.run(model);
    EXPECT_EQ(out.status.error().message(), "failed to parse plan after 3 attempts: could not parse plan response");
    ASSERT_EQ(model.prompts.size(), 3u);
    EXPECT_NE(model.prompts[1].find("Prior tool results:\n[SYSTEM FEEDBACK] Your previous output was not valid JSON"),
              std::string::npos);
    EXPECT_EQ(f.events[1].message, "Model output wasn't valid JSON — retrying (attempt 1/3)");
    EXPECT_EQ(f.events.back().type, "error");

    // An enormous answer is a parse failure too, cut in the feedback note.
    Fixture g;
    ScriptedModel big({std::string(5 << 20, '{'), done("fine")});
    auto ok = g.run(big);
    EXPECT_EQ(ok.message, "fine");
    EXPECT_LT(big.prompts[1].size(), 20000u);

    // An answer nested 150,000 levels deep inside a call's parameters: refused before a
    // document is built, since the parameters are copied on and a copy recurses per level.
    const std::string deep = R"({"thought":"x","tools":[{"name":"read_file","params":{"path":)" +
                             std::string(150000, '[') + std::string(150000, ']') + "}}]}";
    EXPECT_FALSE(parsePlan(deep));
    Fixture d;
    ScriptedModel deep_model({deep, done("survived")});
    EXPECT_EQ(d.run(deep_model).message, "survived");

    Fixture h;
    ScriptedModel empty_tools({R"({"thought":"x","done":false,"tools":[]})"});
    EXPECT_EQ(h.run(empty_tools).message, "Task completed (the model didn't provide a summary).");
}

TEST(AgentLoop, TurnLimitWrapsUp) {
    for (bool wrap_fails : {false, true}) {
        Fixture f;
        f.loop.MaxTurns = 2;
        std::string ls = call("list_dir", {{"path", "web"}});
        ScriptedModel model({ls, ls, wrap_fails ? "FAIL" : "  1. Listed.\n2. All.\n3. Go on.  "});
        auto out = f.run(model);
        ASSERT_TRUE(out.status.ok());
        EXPECT_TRUE(f.events.back().limit_reached);
        EXPECT_NE(model.prompts[2].find("You have used all 2 of your available turns"), std::string::npos);
        if (wrap_fails) {
            EXPECT_TRUE(out.message.starts_with("Reached the 2-turn safety limit before finishing. Here's what was done"))
                << out.message;
        } else {
            EXPECT_EQ(out.message, "1. Listed.\n2. All.\n3. Go on.");
        }
    }
}

TEST(AgentLoop, DelegatedSubtaskIsReadOnly) {
    Fixture f;
    ScriptedModel model({call("delegate_subtask", {{"query", "look"}}),
                         // the child's turns
                         call("read_file", {{"path", "web/code.html"}}),
                         call("write_file", {{"path", "web/code.html"}, {"content", "child"}}), done("child found it"),
                         // the parent again
                         done("parent done")});
    auto out = f.run(model);
    EXPECT_EQ(out.message, "parent done");
    EXPECT_TRUE(out.edits.empty());
    EXPECT_EQ(f.file(), "<p>old</p>\n");
    EXPECT_EQ(f.events[3].output, "child found it");
}

TEST(AgentLoop, CancellationStopsBeforeTheNextTool) {
    Fixture f;
    Ctx ctx = Ctx::background().with_cancel();
    ScriptedModel model({json({{"thought", "two"},
                               {"tools", {{{"name", "read_file"}, {"params", {{"path", "web/code.html"}}}},
                                          {{"name", "write_file"}, {"params", {{"path", "web/code.html"}, {"content", "x"}}}}}}})
                             .dump()});
    f.loop.invoker = &model;
    int tool_starts = 0;
    auto out = f.loop.Run(ctx, "t", "", "m", "", nullptr, [&](const TurnEvent& e) {
        if (e.type == "tool_start") ++tool_starts;
        if (e.type == "tool_result") ctx.cancel();
    });
    EXPECT_EQ(out.message, "Agent stopped.");
    EXPECT_EQ(tool_starts, 1);
    EXPECT_EQ(f.file(), "<p>old</p>\n");
}

}  // namespace
}  // namespace kw::agent
