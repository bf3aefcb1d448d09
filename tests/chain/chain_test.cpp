// Chain files and chain runs: loading, sequential and parallel steps, extraction, errors,
// the direct answer and the planning pre-pass.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "chain/engine.h"
#include "coordinator/chat_tools.h"
#include "support/child_process.h"

namespace kw::chain {
namespace {

using namespace std::chrono_literals;

// Answers "ans(<prompt>)" unless a rule matches; records every call. Prompts holding
// "meet" wait (bounded) until two such calls are in flight at once.
class ScriptedInvoker : public Invoker {
public:
    std::map<std::string, std::string> answers;   // prompt substring -> answer
    std::map<std::string, std::string> failures;  // prompt substring -> error
    std::map<std::string, std::chrono::milliseconds> delays;

    Result<std::string> Invoke(const Ctx&, const std::string& model, const std::string& prompt) override {
        {
            std::lock_guard lock(mu_);
            calls.emplace_back(model, prompt);
        }
        if (prompt.find("meet") != std::string::npos) {
            std::unique_lock lock(mu_);
            ++meeting_;
            cv_.notify_all();
            if (!cv_.wait_for(lock, 3s, [&] { return meeting_ >= 2; })) return std::string("alone");
        }
        for (const auto& [k, d] : delays)
            if (prompt.find(k) != std::string::npos) std::this_thread::sleep_for(d);
        for (const auto& [k, e] : failures)
            if (prompt.find(k) != std::string::npos) return Error(e);
        for (const auto& [k, a] : answers)
            if (prompt.find(k) != std::string::npos) return a;
        return "ans(" + prompt + ")";
    }

    std::vector<std::pair<std::string, std::string>> calls;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int meeting_ = 0;
};

struct Fixture {
    testing::TempDir dir;
    Loader loader{dir.path()};
    ScriptedInvoker inv;
    Engine engine{loader, &inv, "default"};

    void chain(const std::string& key, const std::string& yaml) {
        dir.write(key + ".yaml", yaml);
        loader = Loader(dir.path());
        ASSERT_TRUE(loader.loadAll().ok());
    }
};

TEST(ChainLoader, WhichFilesAreChains) {
    testing::TempDir dir;
    dir.write("plain.yaml", "steps:\n  - name: s\n    prompt_template: \"{{.Input}}\"\n");
    dir.write("named.yaml", "name: Other Name\nsteps: []\n");
    dir.write("short.yml", "steps: []\n");
    dir.write("upper.YAML", "steps: []\n");
    std::filesystem::create_directory(dir.file("folder.yaml"));
    Loader loader(dir.path());
    ASSERT_TRUE(loader.loadAll().ok());
    std::vector<std::string> keys;
    for (const auto& [k, _] : loader.chains()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"named", "plain"}));
    EXPECT_EQ(loader.find("plain")->name, "plain");
    EXPECT_EQ(loader.find("named")->name, "Other Name");
    EXPECT_EQ(loader.find("Other Name"), nullptr);
    EXPECT_EQ(loader.find("plain")->steps.at(0).prompt_template, "{{.Input}}");

    Loader missing(dir.file("no-such-folder"));
    EXPECT_TRUE(missing.loadAll().ok());
    EXPECT_TRUE(missing.chains().empty());
}

TEST(ChainLoader, BadFilesNameTheChain) {
    struct Case {
        std::string text, error;
    };
    const Case cases[] = {
        {"steps: [", "chain \"bad\": yaml: line 1: "},
        {"", "chain \"bad\": EOF"},
        {"steps: 3\n", "chain \"bad\": yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `3` into []chain.Step"},
        {"steps:\n  - parallel: maybe\n", "chain \"bad\": yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        dir.write("a-good.yaml", "steps: []\n");
        dir.write("bad.yaml", c.text);
        Loader loader(dir.path());
        Status st = loader.loadAll();
        ASSERT_FALSE(st.ok()) << c.text;
        EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
}

TEST(ChainRun, SequentialStepsPassTheirAnswersOn) {
    Fixture f;
    f.chain("three", R"(steps:
  - name: one
    prompt_template: "1[{{.PriorOutput}}|{{.Input}}]"
  - name: two
    prompt_template: "2[{{.PriorOutput}}]"
    model: special
  - name: three
    prompt_template: "3[{{.PriorOutput}}]{{.Context}}"
)");
    RunResult r;
    ASSERT_TRUE(f.engine.RunWithContext(Ctx::background(), "three", "in", "m", "", r).ok());
    EXPECT_EQ(r.Chain, "three");
    EXPECT_EQ(r.Output, "ans(3[ans(2[ans(1[in|in])])])");
    ASSERT_EQ(f.inv.calls.size(), 3u);
    EXPECT_EQ(f.inv.calls[0].first, "m");
    EXPECT_EQ(f.inv.calls[1].first, "special");
    ASSERT_EQ(r.Trace.size(), 3u);
    EXPECT_EQ(r.Trace[2].Step, 3);
    EXPECT_EQ(r.Trace[2].Name, "three");
    EXPECT_GT(r.Trace[0].Timestamp, 1600000000000);
}

TEST(ChainRun, ParallelGroupsRunTogetherAndFeedTheNextStep) {
    Fixture f;
    f.chain("fan", R"(steps:
  - {name: A, parallel: true, prompt_template: "meet A {{.Input}}"}
  - {name: B, parallel: true, prompt_template: "meet B {{.Input}}"}
  - {name: C, prompt_template: "C got: {{.PriorOutput}}"}
  - {name: D, parallel: true, prompt_template: "D {{.PriorOutput}}", extract_key: answer}
)");
    f.inv.answers = {{"meet A", "alpha"}, {"meet B", "beta"}, {"D ", "```json\n{\"answer\": 42}\n```"}};
    RunResult r;
    ASSERT_TRUE(f.engine.RunWithContext(Ctx::background(), "fan", "x", "m", "", r).ok());
    // Neither A nor B answered "alone": they were in flight at the same time.
    EXPECT_EQ(f.inv.calls[2].second, "C got: ### A\nalpha\n\n### B\nbeta");
    EXPECT_EQ(r.Output, "### D\n42");
    ASSERT_EQ(r.Steps.size(), 4u);
    EXPECT_EQ(r.Steps[0].Output, "alpha");
    std::vector<int> positions;
    for (const auto& t : r.Trace) positions.push_back(t.Step);
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ChainRun, TheFirstFailingMemberInStepOrderIsReported) {
    Fixture f;
    f.chain("fails", R"(steps:
  - {name: A, parallel: true, prompt_template: "a"}
  - {name: B, parallel: true, prompt_template: "b-slow"}
  - {name: C, parallel: true, prompt_template: "c-fast"}
  - {name: never, prompt_template: "z"}
)");
    f.inv.failures = {{"b-slow", "boom B"}, {"c-fast", "boom C"}};
    f.inv.delays = {{"b-slow", 100ms}};
    RunResult r;
    Status st = f.engine.RunWithContext(Ctx::background(), "fails", "x", "m", "", r);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "step \"B\": boom B");
    ASSERT_EQ(r.Steps.size(), 3u);
    EXPECT_EQ(r.Steps[1].Error, "boom B");
    EXPECT_EQ(r.Steps[2].Error, "boom C");
    EXPECT_EQ(r.Trace.size(), 3u);
    EXPECT_EQ(r.Output, "");
    EXPECT_EQ(f.inv.calls.size(), 3u);  // the step after the group never ran
}

TEST(ChainRun, TemplateErrorsFailTheStep) {
    Fixture f;
    f.chain("broken", "steps:\n  - {name: first, prompt_template: \"{{.Question}}\"}\n  - {name: bad, prompt_template: \"{{.Input\"}\n");
    RunResult r;
    Status st = f.engine.RunWithContext(Ctx::background(), "broken", "x", "m", "", r);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "step \"bad\": template: template: prompt:1: unclosed action");
    EXPECT_EQ(f.inv.calls.at(0).second, "<no value>");
    ASSERT_EQ(r.Steps.size(), 2u);
    EXPECT_EQ(r.Steps[1].Error, "template: prompt:1: unclosed action");
}

TEST(ChainRun, ExtractKey) {
    struct Case {
        std::string reply, want;
    };
    // A value nested far deeper than any real answer: printing it back would recurse once per
    // level, so the whole reply stays the output.
    const std::string deep = "{\"answer\": " + std::string(150000, '[') + std::string(150000, ']') + "}";
    const Case cases[] = {
        {deep, deep},
        {"```json\n{\"answer\": 42}\n```", "42"},
        {"{\"answer\": \"yes\"}", "yes"},
        {"{\"answer\": {\"b\": [1, true], \"a\": null}}", "{\"a\":null,\"b\":[1,true]}"},
        {"The answer is plain prose.", "The answer is plain prose."},
        {"{\"other\": 1}", "{\"other\": 1}"},
        {"[1, 2]", "[1, 2]"},
    };
    for (const auto& c : cases) {
        auto got = extractJSON(c.reply, "answer");
        EXPECT_EQ(got.value_or(c.reply), c.want) << c.reply.substr(0, 80);
    }
}

TEST(ChainRun, UnknownChainsAreAnsweredDirectly) {
    Fixture f;
    RunResult r;
    ASSERT_TRUE(f.engine.RunWithContext(Ctx::background(), "", "plain question", "m", "", r).ok());
    EXPECT_EQ(r.Chain, "direct");
    EXPECT_EQ(r.Output, "ans(plain question)");
    ASSERT_EQ(r.Trace.size(), 1u);
    EXPECT_EQ(r.Trace[0].Name, "direct");
    EXPECT_EQ(r.Trace[0].Step, 1);
    EXPECT_TRUE(r.Steps.empty());

    ASSERT_TRUE(f.engine.RunWithContext(Ctx::background(), "missing", "q", "m", "known facts", r).ok());
    EXPECT_EQ(f.inv.calls.back().second, "Context:\nknown facts\n\nQuestion: q");

    f.inv.failures = {{"doomed", "no healthy nodes registered"}};
    Status st = f.engine.RunWithContext(Ctx::background(), "missing", "doomed", "m", "", r);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "no healthy nodes registered");
    EXPECT_EQ(r.Chain, "");

    // The default chain, when it exists, is what an empty name runs.
    f.chain("default", "steps:\n  - {prompt_template: \"D {{.Input}}\"}\n");
    ASSERT_TRUE(f.engine.RunWithContext(Ctx::background(), "", "q", "m", "", r).ok());
    EXPECT_EQ(r.Chain, "default");
    EXPECT_EQ(r.Output, "ans(D q)");
}

TEST(ChainRun, PlannedToolResultsReachTheDirectAnswer) {
    Fixture f;
    Planner planner(true, "", nullptr);
    tools::Registry reg;
    tools::RegisterBuiltins(reg, nullptr);
    coordinator::toolAdapter adapter(reg, nullptr, [] { return false; });
    f.engine.SetPlanner(&planner);
    f.engine.SetToolExecutor(&adapter);
    RunResult r;
    ASSERT_TRUE(f.engine.RunWithContext(Ctx::background(), "direct", "12.5 * -3", "m", "", r).ok());
    EXPECT_EQ(f.inv.calls.back().second,
              "Context:\nTool results from plan execution:\n- [calculator] Evaluate arithmetic: -37.5\n\n\nQuestion: 12.5 * -3");
    ASSERT_EQ(r.Plan.size(), 1u);
    EXPECT_EQ(planJSON(r.Plan),
              R"([{"step_id":1,"description":"Evaluate arithmetic","worker_type":"tool","payload":{"params":{"expression":"12.5 * -3"},"tool":"calculator"}}])");
    EXPECT_EQ(traceJSON(r.Trace).substr(0, 29), R"([{"step":1,"name":"direct","d)");
}

}  // namespace
}  // namespace kw::chain
