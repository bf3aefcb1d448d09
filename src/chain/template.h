#pragma once
// The double-brace template language of chain prompts, written to behave like Go's
// text/template for what prompts use: {{.Name}} inserts a variable, {{if}}/{{else if}}/
// {{else}}/{{end}}, {{with}}, {{range}} with {{break}}/{{continue}}, pipelines with '|',
// variables ($x := ...), comments, the trim markers "{{- " and " -}}", and the built-in
// functions and, or, not, len, index, eq, ne, lt, le, gt, ge, print, printf, println,
// html and urlquery. A name missing from the data renders as "<no value>". Errors read
// like Go's: "template: prompt:1: unclosed action".

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kw::chain {

namespace tmpl {
struct Node;
}

using TemplateVars = std::map<std::string, std::string>;

class Template {
public:
    static Result<Template> Parse(const std::string& name, std::string_view text);
    Result<std::string> Execute(const TemplateVars& vars) const;

private:
    Template() = default;
    std::string name_;
    std::shared_ptr<const tmpl::Node> root_;
};

// Parses and runs a template named "prompt" in one go.
Result<std::string> renderTemplate(std::string_view text, const TemplateVars& vars);

}  // namespace kw::chain
