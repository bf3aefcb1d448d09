// The planner: its pattern rules, the model's plan as untrusted text, and running a
// plan's tool steps with their activity records.

#include <gtest/gtest.h>

#include "chain/engine.h"
#include "coordinator/chat_tools.h"
#include "support/child_process.h"
#include "tools/labels.h"
#include "workspace/fs.h"

namespace kw::chain {
namespace {

std::string tools_of(const std::vector<PlanStep>& plan) {
    std::string out;
    for (const auto& s : plan) {
        out += std::to_string(s.step_id) + ":" + s.worker_type;
        if (s.payload.contains("tool"))
            out += ":" + s.payload["tool"].get<std::string>() + " " + s.payload.value("params", nlohmann::json()).dump();
        out += ";";
    }
    return out;
}

TEST(Planner, PatternRules) {
    struct Case {
        std::string query, want;
    };
    const Case cases[] = {
        {"12.5 * -3", R"(1:tool:calculator {"expression":"12.5 * -3"};)"},
        {" 2+3 ", R"(1:tool:calculator {"expression":"2+3"};)"},
        {"compare https://a.example/x. and \"https://b.example/y?q=1\" with https://c.example/z",
         R"(1:tool:fetch_url {"url":"https://a.example/x"};2:tool:fetch_url {"url":"https://b.example/y?q=1"};)"},
        {"What is the latest release of Go?", R"(1:tool:web_search {"query":"What is the latest release of Go?"};)"},
        {"who won the final", R"(1:tool:web_search {"query":"who won the final"};)"},
        {"plans for 2025", R"(1:tool:web_search {"query":"plans for 2025"};)"},
        {"please search for docs at http://d.example/page!",
         R"(1:tool:fetch_url {"url":"http://d.example/page"};2:tool:web_search {"query":"please search for docs at http://d.example/page!"};)"},
        {"explain monads simply", ""},
        {"the newsletter", ""},  // "news" only as a whole word
    };
    for (const auto& c : cases) EXPECT_EQ(tools_of(heuristicSteps(c.query)), c.want) << c.query;

    std::string long_query;
    for (int i = 0; i < 300; ++i) long_query += "é";
    EXPECT_EQ(searchQuery(long_query).size(), 512u);  // 256 code points of two bytes each
    EXPECT_EQ(searchQuery("  short  "), "short");
}

TEST(Planner, ModelPlansAreUntrustedText) {
    const std::string step = R"({"step_id":1,"description":"d","worker_type":"tool","payload":{"tool":"echo","params":{"text":"x"}}})";
    struct Case {
        std::string text;
        int steps;  // -1: refused
    };
    std::string many = "[";
    for (int i = 1; i <= 17; ++i) many += (i > 1 ? "," : "") + step;
    many += "]";
    std::string deep(200, '[');
    const Case cases[] = {
        {"[" + step + "]", 1},
        {"```json\n[" + step + "," + step + "]\n```", 2},
        {"```\n[" + step + "]\n```", 1},
        {R"({"steps": [)" + step + "]}", 1},
        {"Here is the plan:\n[" + step + "]\nHope it helps.", 1},
        {"[]", 0},
        {R"({"steps": []})", 0},
        {"I cannot plan this.", -1},
        {R"([{"step_id":"1"}])", -1},
        {R"([{"step_id":1.5}])", -1},
        {R"([{"step_id":1,"payload":[1,2]}])", -1},
        {R"([{"step_id":1,"description":7}])", -1},
        {"[1, 2]", -1},
        {many, -1},
        {deep, -1},
    };
    for (const auto& c : cases) {
        auto plan = parsePlan(c.text);
        if (c.steps < 0) {
            ASSERT_FALSE(plan) << c.text.substr(0, 80);
            EXPECT_EQ(plan.error().message(), "could not parse plan from LLM response");
        } else {
            ASSERT_TRUE(plan) << c.text.substr(0, 80);
            EXPECT_EQ(static_cast<int>(plan->size()), c.steps) << c.text.substr(0, 80);
        }
    }
}

class OneAnswer : public Invoker {
public:
    explicit OneAnswer(Result<std::string> a) : answer(std::move(a)) {}
    Result<std::string> Invoke(const Ctx&, const std::string& m, const std::string& prompt) override {
        model = m;
        this->prompt = prompt;
        ++calls;
        return answer;
    }
    Result<std::string> answer;
    std::string model, prompt;
    int calls = 0;
};

TEST(Planner, FallsBackToADirectAnswer) {
    const std::string direct = R"(1:llm_inference;)";
    OneAnswer fenced(std::string("```json\n[{\"step_id\":1,\"description\":\"s\",\"worker_type\":\"tool\",\"payload\":{\"tool\":\"web_search\"}}]\n```"));
    EXPECT_EQ(tools_of(Planner(true, "", &fenced).Plan(Ctx::background(), "explain monads", "req-model")),
              "1:tool:web_search null;");
    EXPECT_EQ(fenced.model, "req-model");
    EXPECT_TRUE(fenced.prompt.starts_with(planner_prompt() + "\n\nUser query: explain monads"));
    EXPECT_TRUE(planner_prompt().starts_with("You are a task decomposition planner for a distributed reasoning system."));

    OneAnswer prose(std::string("Sure! I would just answer."));
    auto plan = Planner(true, "planner-model", &prose).Plan(Ctx::background(), "explain monads", "req-model");
    EXPECT_EQ(tools_of(plan), direct);
    EXPECT_EQ(plan[0].description, "Direct answer");
    EXPECT_EQ(plan[0].payload["prompt"], "explain monads");
    EXPECT_EQ(prose.model, "planner-model");

    OneAnswer down(Error("no healthy nodes registered"));
    EXPECT_EQ(tools_of(Planner(true, "", &down).Plan(Ctx::background(), "explain monads", "")), direct);
    EXPECT_EQ(down.model, "llama3");
    OneAnswer empty(std::string("[]"));
    EXPECT_EQ(tools_of(Planner(true, "", &empty).Plan(Ctx::background(), "explain monads", "")), direct);

    OneAnswer unused(std::string("[]"));
    EXPECT_EQ(tools_of(Planner(false, "", &unused).Plan(Ctx::background(), "latest news", "")), direct);
    EXPECT_EQ(tools_of(Planner(true, "", &unused).Plan(Ctx::background(), "latest news", "")).substr(0, 18),
              "1:tool:web_search ");
    EXPECT_EQ(unused.calls, 0);  // rules and a disabled planner ask no model
    EXPECT_EQ(tools_of(Planner(true, "", nullptr).Plan(Ctx::background(), "explain monads", "")), direct);
}

class Recorder : public activity::Emitter {
public:
    void Emit(activity::Activity a) override { got.push_back(std::move(a)); }
    std::vector<activity::Activity> got;
};

TEST(Planner, ToolStepsRunInOrderWithTheirActivities) {
    tools::Registry reg;
    tools::RegisterBuiltins(reg, nullptr);
    reg.Register("show_params", "", [](const Ctx&, const tools::Params& p) -> Result<tools::ToolResult> {
        return tools::succeeded(p.dump());
    });
    reg.Register("long", "", [](const Ctx&, const tools::Params&) -> Result<tools::ToolResult> {
        return tools::succeeded(std::string(1000, 'x'));
    });
    coordinator::toolAdapter adapter(reg, nullptr, [] { return false; });
    Loader loader("/nonexistent");
    Engine engine(loader, nullptr, "default");
    engine.SetToolExecutor(&adapter);

    auto step = [](int id, const std::string& type, nlohmann::json payload) {
        PlanStep s;
        s.step_id = id;
        s.description = "step " + std::to_string(id);
        s.worker_type = type;
        s.payload = std::move(payload);
        return s;
    };
    std::vector<PlanStep> plan = {
        step(1, "tool", {{"tool", "show_params"}}),
        step(2, "llm_inference", {{"prompt", "p"}}),
        step(3, "tool", {{"tool", "no_such_tool"}}),
        step(4, "tool", {{"tool", "calculator"}, {"params", {{"expression", "2+3"}}}}),
        step(5, "tool", {{"tool", "long"}, {"params", nlohmann::json::object()}}),
        step(6, "tool", {{"tool", "shell_exec"}, {"params", {{"command", "echo hi"}}}}),
        step(7, "TOOL", {{"tool", "echo"}}),
        step(8, "tool", {{"tool", 5}}),
    };
    Recorder rec;
    auto results = engine.executePlanTools(Ctx::background(), plan, &rec);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].output, R"({"query":"step 1"})");
    EXPECT_EQ(results[1].output, "ERROR: expected format: 'a op b' (e.g. '2 + 3')");
    EXPECT_EQ(results[2].output, std::string(1000, 'x'));
    EXPECT_EQ(results[3].output, "ERROR: " + tools::untrusted_tool_message("shell_exec"));

    std::vector<std::string> seen;
    for (const auto& a : rec.got) seen.push_back(a.kind + "/" + a.label);
    EXPECT_EQ(seen, (std::vector<std::string>{"tool_call/Using show_params", "tool_result/Using show_params done",
                                              "tool_call/Calculating", "tool_result/Calculating done",
                                              "tool_call/Using long", "tool_result/Using long done",
                                              "tool_call/Running a command", "tool_result/Running a command done"}));
    EXPECT_EQ(rec.got[0].detail, "step 1");
    EXPECT_EQ(rec.got[5].detail, std::string(160, 'x') + "…");

    EXPECT_EQ(tool_results_text({results[0], results[1]}),
              "Tool results from plan execution:\n- [show_params] step 1: {\"query\":\"step 1\"}\n"
              "- [calculator] step 4: ERROR: expected format: 'a op b' (e.g. '2 + 3')\n");

    // Without a planner there is nothing to augment and nothing is recorded.
    Recorder quiet;
    auto aug = engine.AugmentWithTools(Ctx::background(), "12.5 * -3", "m", &quiet);
    EXPECT_TRUE(aug.text.empty());
    EXPECT_TRUE(quiet.got.empty());
    Planner planner(true, "", nullptr);
    engine.SetPlanner(&planner);
    aug = engine.AugmentWithTools(Ctx::background(), "12.5 * -3", "m", &quiet);
    EXPECT_EQ(aug.text, "Tool results from plan execution:\n- [calculator] Evaluate arithmetic: -37.5\n");
    EXPECT_EQ(quiet.got.at(0).kind, "planning");
    EXPECT_EQ(quiet.got.at(0).label, "Planning");
}

TEST(Planner, McpToolsWaitForTheOpenFolderToBeTrusted) {
    tools::Registry reg;
    int runs = 0;
    reg.Register("shell/run", "runs a command", [&](const Ctx&, const tools::Params&) -> Result<tools::ToolResult> {
        ++runs;
        return tools::succeeded("ran");
    });
    testing::TempDir dir;
    auto fs = std::move(*workspace::FS::NewFS({}));
    bool trusted = false;
    coordinator::toolAdapter adapter(reg, fs.get(), [&] { return trusted; });
    Loader loader("/nonexistent");
    Engine engine(loader, nullptr, "default");
    engine.SetToolExecutor(&adapter);
    PlanStep step;
    step.step_id = 1;
    step.description = "run it";
    step.worker_type = "tool";
    step.payload = {{"tool", "shell/run"}};
    auto outputs = [&] {
        std::vector<std::string> out;
        for (const auto& r : engine.executePlanTools(Ctx::background(), {step}, nullptr)) out.push_back(r.output);
        return out;
    };
    // No folder open: nothing of a folder to guard.
    EXPECT_EQ(outputs(), std::vector<std::string>{"ran"});
    ASSERT_TRUE(fs->SetRoot({dir.path(), 0, {}}).ok());
    EXPECT_EQ(outputs(), std::vector<std::string>{"ERROR: " + tools::untrusted_tool_message("shell/run")});
    EXPECT_EQ(runs, 1);
    trusted = true;
    EXPECT_EQ(outputs(), std::vector<std::string>{"ran"});
}

}  // namespace
}  // namespace kw::chain
