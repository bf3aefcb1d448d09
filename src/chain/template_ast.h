#pragma once
// The parsed form of a template, shared by the parser and the executor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kw::chain::tmpl {

struct Pipeline;

// One operand of a command.
struct Arg {
    enum Kind { Field, Dot, Variable, String, Bool, Int, Float, Nil, Function, Sub } kind = Nil;
    std::string text;               // variable or function name, string value
    std::vector<std::string> path;  // fields after the dot or the variable
    bool b = false;
    int64_t i = 0;
    double f = 0;
    std::shared_ptr<Pipeline> sub;  // a parenthesised pipeline
};

struct Command {
    std::vector<Arg> args;
};

struct Pipeline {
    std::vector<std::string> decl;  // variables declared or assigned
    bool assign = false;            // '=' rather than ':='
    std::vector<Command> cmds;
};

struct Node {
    enum Kind { List, Text, Action, If, With, Range, Break, Continue } kind = List;
    int line = 1;
    std::string text;                    // Text
    std::shared_ptr<Pipeline> pipe;      // Action, If, With, Range
    std::vector<std::shared_ptr<Node>> children;  // List
    std::shared_ptr<Node> body, else_body;        // If, With, Range
};

}  // namespace kw::chain::tmpl
