// The tool registry, the small built-ins and the text helpers of the web tools.

#include <gtest/gtest.h>

#include "memory/vector_store.h"
#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "tools/builtins.h"
#include "tools/html_text.h"
#include "tools/labels.h"

namespace kw::tools {
namespace {

// Checks that a Registry turns whatever a tool does into a ToolResult, that the built-in tools
// refuse bad parameters with fixed texts, and that the calculator and the HTML helpers give exact
// strings. The registry tests go through Execute by name, so they see both the outer Result and
// the ToolResult inside it. The calculator cases skip the registry: run calls the tool function
// directly with a background context. The HTML helpers are plain functions from string to string.
Result<ToolResult> run(const ToolFunc& fn, const Params& p) { return fn(Ctx::background(), p); }

TEST(ToolRegistry, RunsCountsAndContainsFailures) {
    Registry reg;
    reg.Register("ok", "first", [](const Ctx&, const Params&) -> Result<ToolResult> { return succeeded("fine"); });
    reg.Register("errs", "", [](const Ctx&, const Params&) -> Result<ToolResult> { return Error("went wrong"); });
    reg.Register("throws", "", [](const Ctx&, const Params& p) -> Result<ToolResult> {
        return succeeded(p.at("missing").get<std::string>());  // nlohmann throws
    });
    // Registering a name again replaces the function and its description, so four registrations
    // leave three names in the list.
    reg.Register("ok", "second", [](const Ctx&, const Params&) -> Result<ToolResult> { return succeeded("again"); });

    // An unknown name makes the outer Result fail. A tool that returns Error or throws still gives
    // a good outer Result, which holds a ToolResult with success false, so callers have two levels
    // to check.
    auto unknown = reg.Execute(Ctx::background(), "nope", nullptr);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown tool \"nope\"");

    EXPECT_EQ(reg.Execute(Ctx::background(), "ok", nullptr)->output, "again");
    auto errs = reg.Execute(Ctx::background(), "errs", nlohmann::json::object());
    ASSERT_TRUE(errs);
    EXPECT_FALSE(errs->success);
    EXPECT_EQ(errs->error, "went wrong");
    auto thrown = reg.Execute(Ctx::background(), "throws", nlohmann::json::object());
    ASSERT_TRUE(thrown);
    EXPECT_FALSE(thrown->success);
    // Only the start is compared, so the exception's own wording can change without failing the
    // test.
    EXPECT_TRUE(thrown->error.starts_with("throws: ")) << thrown->error;
    EXPECT_EQ(json::encode_compact(errs->to_json()), R"({"success":false,"output":"","error":"went wrong"})");

    // The names come sorted, not in the order of registration, and Describe uses the same order:
    // index 1 is "ok".
    EXPECT_EQ(reg.List(), (std::vector<std::string>{"errs", "ok", "throws"}));
    EXPECT_EQ(reg.Describe()[1].description, "second");
    auto stats = reg.Stats();
    EXPECT_EQ(stats["ok"], 1u);  // the replaced tool kept its counter
    EXPECT_EQ(stats["errs"], 1u);
    // Asks with count, because stats["nope"] would itself create the entry. A failed lookup must
    // leave no counter.
    EXPECT_EQ(stats.count("nope"), 0u);
    EXPECT_TRUE(reg.Has("throws"));
}

TEST(ToolRegistry, BuiltinsAndLabels) {
    testing::TempDir dir;
    Registry reg;
    // A null memory store leaves out memory_add and memory_search, while leaving out the shell
    // config keeps shell_exec.
    RegisterBuiltins(reg, nullptr);
    // The empty folder name from this callback is what makes git_commit answer "no workspace open"
    // below.
    RegisterGitTools(reg, [] { return std::string(); });
    EXPECT_EQ(reg.List(), (std::vector<std::string>{"calculator", "echo", "fetch_url", "git_commit", "shell_exec", "web_search"}));
    testing::FakeModelServer embeddings;
    // The registry is handed a raw pointer to the store, so mem is declared before with_memory and
    // destroyed after it.
    auto mem = memory::VectorStore::New(true, dir.path(), embeddings.url());
    Registry with_memory;
    ShellConfig no_shell;
    no_shell.Enabled = false;
    RegisterBuiltins(with_memory, mem.get(), &no_shell);
    EXPECT_EQ(with_memory.List(), (std::vector<std::string>{"calculator", "echo", "fetch_url", "memory_add", "memory_search", "web_search"}));
    // A value of the wrong type counts as missing; the number 5 is not turned into "5".
    auto no_text = with_memory.Execute(Ctx::background(), "memory_add", {{"text", 5}});
    EXPECT_EQ(no_text->error, "missing 'text' parameter");
    EXPECT_EQ(with_memory.Execute(Ctx::background(), "memory_add", {{"text", "the sky is blue"}, {"metadata", {{"k", 1}}}})->output,
              "added (total: 1)");
    // The k check below needs this second entry: with one stored text, k of 1 and k of 2 would
    // print the same.
    ASSERT_TRUE(with_memory.Execute(Ctx::background(), "memory_add", {{"text", "grass grows green"}}).ok());
    auto found = with_memory.Execute(Ctx::background(), "memory_search", {{"query", "is the sky blue"}, {"k", 1.9}});
    EXPECT_TRUE(found->success);
    EXPECT_EQ(found->output, "[1] (score=1.000) the sky is blue\n");  // k 1.9 counts as 1
    EXPECT_EQ(with_memory.Execute(Ctx::background(), "memory_search", {{"query", ""}})->error, "missing 'query' parameter");

    // The message is checked before the workspace, and one of spaces alone counts as missing. That
    // is why this call and the next differ though neither has a folder.
    EXPECT_EQ(reg.Execute(Ctx::background(), "git_commit", {{"message", " "}})->error, "missing 'message' parameter");
    EXPECT_EQ(reg.Execute(Ctx::background(), "git_commit", {{"message", "m"}})->error, "no workspace open");
    EXPECT_EQ(reg.Execute(Ctx::background(), "echo", {{"text", "back"}})->output, "back");
    EXPECT_EQ(reg.Execute(Ctx::background(), "echo", nullptr)->output, "");

    EXPECT_EQ(toolActivityLabel("fetch_url"), "Reading the page");
    EXPECT_EQ(toolActivityLabel("grep_workspace"), "Searching workspace");
    // A tool without a label of its own falls back to "Using " and its name.
    EXPECT_EQ(toolActivityLabel("mcp/search"), "Using mcp/search");
}

TEST(Calculator, Expressions) {
    struct Case {
        // Held as JSON rather than as a string, so that the case with the number 42 can pass a
        // value of the wrong type.
        nlohmann::json expression;
        std::string output, error;
    };
    // The expression is split at white space and must give three parts: "2+3" is one part and "1 +
    // 2 + 3" is five, so both are refused. Results print in full digits without an exponent, as
    // 1e20 * 10 shows. Overflow depends on where it happens: 1e308 * 10 is a result and prints
    // "+Inf", but 1e400 is already too large as an operand and is a bad number.
    const Case cases[] = {
        {"10 / 4", "2.5", ""},
        {"12.5 * -3", "-37.5", ""},
        {"0.1 + 0.2", "0.30000000000000004", ""},
        {"10 / 3", "3.3333333333333335", ""},
        {"1e20 * 10", "1000000000000000000000", ""},
        {"+2 - 7", "-5", ""},
        {"1e308 * 10", "+Inf", ""},
        {"\t4\n*  2 ", "8", ""},
        {"1 / 0", "", "division by zero"},
        {"2 ^ 3", "", "unknown operator \"^\""},
        {"2 x y", "", "bad number \"y\""},
        {"1e400 + 1", "", "bad number \"1e400\""},
        {"+-1 + 1", "", "bad number \"+-1\""},
        {"2+3", "", "expected format: 'a op b' (e.g. '2 + 3')"},
        {"1 + 2 + 3", "", "expected format: 'a op b' (e.g. '2 + 3')"},
        {"", "", "missing 'expression' parameter"},
        {42, "", "missing 'expression' parameter"},
    };
    for (const auto& c : cases) {
        auto r = run(calculator_tool(), {{"expression", c.expression}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->output, c.output) << c.expression;
        EXPECT_EQ(r->error, c.error) << c.expression;
        EXPECT_EQ(r->success, c.error.empty()) << c.expression;
    }
}

TEST(HtmlText, StripAndExtract) {
    // Tags go first and entities are decoded afterwards, or the decoded <x> would be stripped as a
    // tag. The ampersand is decoded before the others, so "&amp;lt;" becomes "&lt;" and then "<".
    // The lone "<" in "1 < 2" has no closing ">" and stays.
    EXPECT_EQ(stripHTMLTags("<b>a</b> &amp;lt;x&amp;gt; &quot;q&quot; &#x27;s&#39; 1 < 2"), "a <x> \"q\" 's' 1 < 2");
    struct Case {
        std::string html, text;
    };
    // White space is folded, not removed: four line ends become two, a run of blanks becomes one
    // space, and blanks before a line end go. A script that is never closed loses only its tag, so
    // the text after it survives.
    const Case cases[] = {
        {"<p>one</p>\n\n\n\n<p>two</p>", "one\n\ntwo"},
        {"a \t\r\f\v b  \n  c", "a b\n c"},
        {"<SCRIPT type=x>var a = '<b>';</script>keep<style>.x{}</STYLE> this<noscript>no</noscript>", "keep this"},
        {"<script>one</style>visible", "visible"},           // any of the three closing tags ends it
        {"<script>never closed <p>text</p>", "never closed text"},
        {"<div\nclass='x'>multi-line tag</div>", "multi-line tag"},
        {"<p></p><br/>", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extractReadableText(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace kw::tools
