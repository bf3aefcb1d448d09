// Prompt templates: what renders, and what fails with which message.

#include <gtest/gtest.h>

#include "chain/template.h"

namespace kw::chain {
namespace {

const TemplateVars kVars = {{"Input", "What is Go?"}, {"PriorOutput", "earlier"}, {"Context", ""}};

TEST(Template, Renders) {
    struct Case {
        const char* tmpl;
        const char* want;
    };
    const Case cases[] = {
        {"Q: {{.Input}}\nA:", "Q: What is Go?\nA:"},
        {"{{.Question}}", "<no value>"},                      // a name outside the three variables
        {"{{.Missing.Deeper}}", "<no value>"},                // missing stays missing
        {"{{if .Context}}ctx: {{.Context}}{{else}}no context{{end}}", "no context"},
        {"{{if .Context}}a{{else if .PriorOutput}}b{{else}}c{{end}}", "b"},
        {"{{with .PriorOutput}}[{{.}}]{{end}}{{with .Context}}never{{else}}-{{end}}", "[earlier]-"},
        {"{{range $k, $v := .}}{{$k}}={{$v}};{{end}}", "Context=;Input=What is Go?;PriorOutput=earlier;"},
        {"{{range .}}{{if not .}}{{continue}}{{end}}<{{.}}>{{break}}{{end}}", "<What is Go?>"},
        {"{{.Input | printf \"%q\"}} {{printf \"%5d|%-4s|%v\" 42 \"ab\" true}}", "\"What is Go?\"    42|ab  |true"},
        {"{{len .Input}} {{eq .Context \"\"}} {{ne 1 2}} {{lt 1 2}} {{and .Input .Context}}|{{or .Context \"x\"}}",
         "11 true true true |x"},
        {"{{$x := .Input}}{{$x = \"changed\"}}{{$x}}", "changed"},
        {"a  {{- /* gone */ -}}  b {{- .PriorOutput -}} \n c", "abearlierc"},
        {"{{print 1 2 \"s\" 3}} {{println \"x\" 1}}", "1 2s3 x 1\n"},
        {"{{html \"<a href='x'>&\"}} {{urlquery \"a b&c\"}} {{index . \"Input\"}}",
         "&lt;a href=&#39;x&#39;&gt;&amp; a+b%26c What is Go?"},
        {"{{print .Missing}} {{.Missing | printf \"%s\"}}", "<nil> %!s(<nil>)"},
        {"{{\"a\\tb\"}}{{`raw\\n`}}{{'A'}}{{3.5}}{{-2}}", "a\tbraw\\n653.5-2"},
        {"no actions at all", "no actions at all"},
    };
    for (const auto& c : cases) {
        auto out = renderTemplate(c.tmpl, kVars);
        ASSERT_TRUE(out) << c.tmpl << ": " << out.error().message();
        EXPECT_EQ(*out, c.want) << c.tmpl;
    }
}

TEST(Template, Errors) {
    struct Case {
        const char* tmpl;
        const char* error;
    };
    const Case cases[] = {
        {"Hello {{.Input", "template: prompt:1: unclosed action"},
        {"line\n{{if .Input}}open", "template: prompt:2: unexpected EOF"},
        {"{{end}}", "template: prompt:1: unexpected {{end}}"},
        {"{{nosuch .Input}}", "template: prompt:1: function \"nosuch\" not defined"},
        {"{{$y}}", "template: prompt:1: undefined variable \"$y\""},
        {"{{}}", "template: prompt:1: missing value for command"},
        {"{{\"open}}", "template: prompt:1: unterminated quoted string"},
        {"{{/* never closed", "template: prompt:1: unclosed comment"},
        {"{{.Input .Context}}", "template: prompt:1: can't give argument to non-function"},
        {"{{break}}", "template: prompt:1: {{break}} outside {{range}}"},
        {"{{define \"x\"}}{{end}}", "template: prompt:1: {{define}} is not supported in prompt templates"},
        {"{{range .Input}}x{{end}}", "template: prompt:1: executing \"prompt\": range can't iterate over What is Go?"},
        {"{{eq .Input 1}}", "template: prompt:1: executing \"prompt\": error calling eq: incompatible types for comparison"},
        {"{{not}}", "template: prompt:1: executing \"prompt\": wrong number of args for not: want 1 got 0"},
        {"{{!}}", "template: prompt:1: bad character U+0021 '!'"},
        {"{{.Input.Deeper}}", "template: prompt:1: executing \"prompt\": can't evaluate field Deeper in type string"},
    };
    for (const auto& c : cases) {
        auto out = renderTemplate(c.tmpl, kVars);
        ASSERT_FALSE(out) << c.tmpl << " rendered " << *out;
        EXPECT_EQ(out.error().message(), c.error) << c.tmpl;
    }
}

TEST(Template, RunawayWorkEndsInAnError) {
    // Eight ranges nested over three values each would run 3^8 bodies of tens of actions;
    // forty of them never end, and must not hang the step.
    std::string t;
    for (int i = 0; i < 40; ++i) t += "{{range $}}";
    t += "x";
    for (int i = 0; i < 40; ++i) t += "{{end}}";
    auto out = renderTemplate(t, kVars);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find("too much work"), std::string::npos) << out.error().message();

    std::string deep;
    for (int i = 0; i < 500; ++i) deep += "{{if .Input}}";
    EXPECT_EQ(renderTemplate(deep, kVars).error().message(), "template: prompt:1: nesting too deep");
}

}  // namespace
}  // namespace kw::chain
