// Lexing and parsing of prompt templates.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

#include "base/utf8.h"
#include "chain/template.h"
#include "chain/template_ast.h"

namespace kw::chain {

namespace tmpl {

namespace {

// Turns template text into the node tree that the executor walks, or into an error text with a
// line number. The Lexer first splits the whole input into tokens that end with Eof, and the
// Parser then builds the tree from them by recursive descent: lists hold actions, control actions
// hold further lists, and pipelines hold operands and nested pipelines. Undefined variables,
// unknown functions and misplaced keywords are found here, before anything is rendered, and the
// executor relies on several of these checks. Template::Parse joins the two stages, and
// renderTemplate adds the run.
constexpr int kMaxDepth = 100;

enum class Tok { Text, Left, Right, Field, Dot, Variable, String, Char, Number, Ident, Pipe, LParen, RParen, Declare,
                 Assign, Comma, Eof };

// What text holds depends on kind: a Variable keeps its '$', a String is already unescaped, a Char
// is its code point in decimal, and a Number is the raw source, converted later by the Parser.
struct Token {
    Tok kind;
    std::string text;
    std::vector<std::string> path;  // Field, Variable
    int line;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Any byte from 0x80 up counts as a letter, so names with UTF-8 characters are scanned whole
// without being decoded.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Reads the input once from front to back. It holds only a view, so the text must outlive the
// Lexer, but tokens own copies of their strings.
class Lexer {
public:
    explicit Lexer(std::string_view in) : in_(in) {}

    // All tokens, or the error text.
    bool run(std::vector<Token>& out, std::string& err, int& err_line) {
        out.reserve(in_.size() / 8 + 4);
        while (pos_ < in_.size()) {
            size_t open = in_.find("{{", pos_);
            std::string_view text = in_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
            if (open == std::string_view::npos) {
                emit_text(out, text);
                pos_ = in_.size();
                break;
            }
            // The '-' trims only when white space follows it: "{{- 3}}" trims the text before it
            // and prints 3, while "{{-3}}" prints the number -3.
            bool trim_left = open + 3 < in_.size() && in_[open + 2] == '-' && is_space(in_[open + 3]);
            if (trim_left) while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
            emit_text(out, text);
            line_at(open);
            // Steps over the braces and, when trimming, also over the '-' and the one white space
            // character after it.
            pos_ = open + 2 + (trim_left ? 2 : 0);
            // A comment is recognised only right after the opening marker. It produces no token,
            // so the texts on either side of it simply follow each other.
            if (in_.substr(pos_, 2) == "/*") {
                if (!comment(err)) return fail(err_line);
                continue;
            }
            out.push_back({Tok::Left, "", {}, line_});
            if (!action(out, err)) return fail(err_line);
        }
        // The Parser clamps its lookahead to the last token, so the list must end with Eof, even
        // for empty input.
        out.push_back({Tok::Eof, "", {}, line_});
        return true;
    }

private:
    bool fail(int& err_line) {
        err_line = line_;
        return false;
    }

    // Goes on from where the last call stopped, so a newline is counted once however many tokens
    // ask for their line.
    void line_at(size_t upto) {
        for (; scanned_ < upto; ++scanned_)
            if (in_[scanned_] == '\n') ++line_;
    }

    void emit_text(std::vector<Token>& out, std::string_view text) {
        // Set by the " -}}" of the action before. The flag is cleared even when the text is empty
        // or all white space, so it cannot reach beyond the next action.
        if (trim_next_) {
            while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
            trim_next_ = false;
        }
        if (!text.empty()) out.push_back({Tok::Text, std::string(text), {}, line_});
    }

    // " -}}" or "}}" at the position: consumes it and returns true.
    bool right_delim() {
        // Has to be tried before action() skips the space; otherwise the '-' would be read as the
        // start of a number.
        if (in_.substr(pos_, 4) == " -}}") {
            pos_ += 4;
            trim_next_ = true;
            return true;
        }
        if (in_.substr(pos_, 2) == "}}") {
            pos_ += 2;
            return true;
        }
        return false;
    }

    bool comment(std::string& err) {
        size_t end = in_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
            err = "unclosed comment";
            return false;
        }
        // Counts the newlines inside the comment, which keeps the line numbers of later errors
        // right.
        line_at(end);
        pos_ = end + 2;
        if (!right_delim()) {
            err = "comment ends before closing delimiter";
            return false;
        }
        return true;
    }

    bool action(std::vector<Token>& out, std::string& err) {
        for (;;) {
            if (right_delim()) {
                out.push_back({Tok::Right, "", {}, line_});
                return true;
            }
            if (pos_ >= in_.size()) {
                err = "unclosed action";
                return false;
            }
            line_at(pos_);
            char c = in_[pos_];
            if (is_space(c)) {
                ++pos_;
                continue;
            }
            Token t{Tok::Eof, "", {}, line_};
            if (c == '|') t.kind = Tok::Pipe, ++pos_;
            else if (c == '(') t.kind = Tok::LParen, ++pos_;
            else if (c == ')') t.kind = Tok::RParen, ++pos_;
            else if (c == ',') t.kind = Tok::Comma, ++pos_;
            else if (in_.substr(pos_, 2) == ":=") t.kind = Tok::Declare, pos_ += 2;
            else if (c == '=') t.kind = Tok::Assign, ++pos_;
            else if (c == '"' || c == '`') {
                if (!quoted(t, err)) return false;
            } else if (c == '\'') {
                if (!char_constant(t, err)) return false;
            } else if (c == '.') {
                // '.' starts three things: ".5" is a number, ".Name" a field and a lone '.' the
                // dot. Digits are tested first because is_alnum() accepts them too.
                char after = pos_ + 1 < in_.size() ? in_[pos_ + 1] : ' ';
                if (is_digit(after)) {
                    number(t);
                } else if (is_alnum(after)) {
                    t.kind = Tok::Field;
                    fields(t.path);
                } else {
                    t.kind = Tok::Dot, ++pos_;
                }
            } else if (c == '$') {
                t.kind = Tok::Variable;
                // The '$' stays in the name, so a lone "$" is simply the variable for the root
                // data. "$x.A.B" becomes text "$x" with the path A, B.
                size_t start = pos_++;
                while (pos_ < in_.size() && is_alnum(in_[pos_])) ++pos_;
                t.text = std::string(in_.substr(start, pos_ - start));
                fields(t.path);
            } else if (c == '-' || c == '+' || is_digit(c)) {
                // The language has no arithmetic operators, so a sign always begins a number.
                number(t);
            } else if (is_alnum(c)) {
                size_t start = pos_;
                while (pos_ < in_.size() && is_alnum(in_[pos_])) ++pos_;
                t.kind = Tok::Ident;
                t.text = std::string(in_.substr(start, pos_ - start));
            } else {
                char32_t r = 0;
                size_t w = 1;
                decode_rune(in_.substr(pos_), r, w);
                char buf[16];
                std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
                err = std::string("bad character ") + buf + " '" + std::string(in_.substr(pos_, w)) + "'";
                return false;
            }
            out.push_back(std::move(t));
        }
    }

    // ".A.B" chains after a field start or a variable.
    void fields(std::vector<std::string>& path) {
        // A dot is taken only when a name follows it; otherwise it is left in place to start the
        // next token.
        while (pos_ + 1 < in_.size() && in_[pos_] == '.' && is_alnum(in_[pos_ + 1]) && !is_digit(in_[pos_ + 1])) {
            size_t start = ++pos_;
            while (pos_ < in_.size() && is_alnum(in_[pos_])) ++pos_;
            path.emplace_back(in_.substr(start, pos_ - start));
        }
    }

    void number(Token& t) {
        size_t start = pos_;
        if (in_[pos_] == '+' || in_[pos_] == '-') ++pos_;
        // Takes letters as well, so "12abc" becomes one bad number instead of a number and a name.
        // A sign is accepted only after 'e' or 'E': "1e-5" is one token, "3-4" is two.
        while (pos_ < in_.size() && (is_alnum(in_[pos_]) || in_[pos_] == '.' ||
                                     ((in_[pos_] == '+' || in_[pos_] == '-') && (in_[pos_ - 1] == 'e' || in_[pos_ - 1] == 'E'))))
            ++pos_;
        t.kind = Tok::Number;
        t.text = std::string(in_.substr(start, pos_ - start));
    }

    // Handles both string forms: backslash escapes are decoded between double quotes, while a
    // backquoted string is copied as it stands and may span lines.
    bool quoted(Token& t, std::string& err) {
        char q = in_[pos_++];
        t.kind = Tok::String;
        std::string s;
        while (pos_ < in_.size() && in_[pos_] != q) {
            char c = in_[pos_++];
            if (q == '"' && c == '\n') break;
            if (q == '"' && c == '\\' && pos_ < in_.size()) {
                char e = in_[pos_++];
                switch (e) {
                    case 'n': s += '\n'; break;
                    case 't': s += '\t'; break;
                    case 'r': s += '\r'; break;
                    case '\\': s += '\\'; break;
                    case '"': s += '"'; break;
                    case '\'': s += '\''; break;
                    case 'a': s += '\a'; break;
                    case 'b': s += '\b'; break;
                    case 'f': s += '\f'; break;
                    case 'v': s += '\v'; break;
                    default: err = "unterminated quoted string"; return false;
                }
                continue;
            }
            s += c;
        }
        if (pos_ >= in_.size() || in_[pos_] != q) {
            err = q == '"' ? "unterminated quoted string" : "unterminated raw quoted string";
            return false;
        }
        ++pos_;
        t.text = std::move(s);
        return true;
    }

    bool char_constant(Token& t, std::string& err) {
        size_t end = in_.find('\'', pos_ + 1);
        if (end == std::string_view::npos || end == pos_ + 1) {
            err = "unterminated character constant";
            return false;
        }
        char32_t r = 0;
        size_t w = 1;
        decode_rune(in_.substr(pos_ + 1), r, w);
        // Exactly one character may stand between the quotes: in 'ab' the first one is one byte
        // wide and ends short of the closing quote. Multi-byte characters pass because the decoded
        // width is compared.
        if (pos_ + 1 + w != end) {
            err = "malformed character constant: " + std::string(in_.substr(pos_, end - pos_ + 1));
            return false;
        }
        t.kind = Tok::Char;
        // Go treats a character constant as a number, so 'a' travels as "97" and the Parser makes
        // it an Int.
        t.text = std::to_string(static_cast<int64_t>(r));
        pos_ = end + 1;
        return true;
    }

    std::string_view in_;
    size_t pos_ = 0;
    // How far line_at() has counted; line_ is the line at this position, not at pos_.
    size_t scanned_ = 0;
    int line_ = 1;
    bool trim_next_ = false;
};

// Checked while parsing, so a misspelt function fails before any output exists. call() in
// template_exec.cpp dispatches on the same names, and the two must stay in step.
const std::set<std::string> kFunctions = {"and", "or",  "not",   "len",    "index",   "eq",   "ne",      "lt",
                                          "le",  "gt",  "ge",    "print",  "printf",  "println", "html", "urlquery"};

// A null pointer or false from a method means failure, with the reason in err_ and err_line_.
// Callers pass it straight up without adding to it.
class Parser {
public:
    Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

    bool parse(std::shared_ptr<Node>& root, std::string& err, int& line) {
        std::string stop;
        root = list(stop, 0);
        if (!root) {
            err = err_;
            line = err_line_;
            return false;
        }
        // At the top level no block is open, so a keyword that stopped the list is a stray {{end}}
        // or {{else}}.
        if (!stop.empty()) {
            err = "unexpected {{" + stop + "}}";
            line = toks_[pos_].line;
            return false;
        }
        return true;
    }

private:
    // Looking past the end gives the final Eof again, so checks such as peek(2) need no bounds
    // test.
    const Token& peek(size_t ahead = 0) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }
    const Token& next() { return toks_[std::min(pos_++, toks_.size() - 1)]; }

    std::shared_ptr<Node> error(const std::string& msg) {
        // Only the first error is kept, as it was raised closest to the cause. The line is that of
        // the token now at the position.
        if (err_.empty()) {
            err_ = msg;
            err_line_ = peek().line;
        }
        return nullptr;
    }

    // Nodes up to EOF or an {{end}}/{{else}} action, which is left for the caller with its
    // keyword in `stop` (the position is then on that keyword).
    std::shared_ptr<Node> list(std::string& stop, int depth) {
        // Bounds the recursion here and, through the shape of the tree, in the executor, so deep
        // nesting ends in an error and not in an exhausted stack.
        if (depth > kMaxDepth) return error("nesting too deep");
        auto node = std::make_shared<Node>();
        node->kind = Node::List;
        for (;;) {
            const Token& t = peek();
            // stop stays empty at the end of input. parse() takes that as a normal finish,
            // control() as a missing {{end}}.
            if (t.kind == Tok::Eof) return node;
            if (t.kind == Tok::Text) {
                auto n = std::make_shared<Node>();
                n->kind = Node::Text;
                n->text = next().text;
                node->children.push_back(n);
                continue;
            }
            next();  // {{
            const Token& k = peek();
            if (k.kind == Tok::Ident && (k.text == "end" || k.text == "else")) {
                stop = k.text;
                return node;
            }
            auto n = action(depth);
            if (!n) return nullptr;
            node->children.push_back(n);
        }
    }

    std::shared_ptr<Node> action(int depth) {
        const Token& k = peek();
        int line = k.line;
        if (k.kind == Tok::Ident) {
            if (k.text == "if" || k.text == "with" || k.text == "range") {
                std::string kw = next().text;
                return control(kw, line, depth);
            }
            if (k.text == "break" || k.text == "continue") {
                std::string kw = next().text;
                // Refused outside a range, since only a range resets the executor's flow_;
                // otherwise the flag would silently cut off the rest of the template.
                if (range_depth_ == 0) return error("{{" + kw + "}} outside {{range}}");
                if (next().kind != Tok::Right) return error("unexpected token in {{" + kw + "}}");
                auto n = std::make_shared<Node>();
                n->kind = kw == "break" ? Node::Break : Node::Continue;
                n->line = line;
                return n;
            }
            if (k.text == "define" || k.text == "template" || k.text == "block")
                return error("{{" + k.text + "}} is not supported in prompt templates");
        }
        auto n = std::make_shared<Node>();
        n->kind = Node::Action;
        n->line = line;
        n->pipe = pipeline(true, false, Tok::Right, 0);
        if (!n->pipe) return nullptr;
        return n;
    }

    std::shared_ptr<Node> control(const std::string& kw, int line, int depth) {
        auto n = std::make_shared<Node>();
        n->kind = kw == "if" ? Node::If : kw == "with" ? Node::With : Node::Range;
        n->line = line;
        // Taken before the pipeline, so the names it declares are dropped at the end of the block
        // along with those of the body.
        size_t vars_before = vars_.size();
        n->pipe = pipeline(true, kw == "range", Tok::Right, 0);
        if (!n->pipe) return nullptr;
        if (kw == "range") ++range_depth_;
        std::string stop;
        n->body = list(stop, depth + 1);
        // Lowered before the else branch is parsed, so a break there needs an outer range, which
        // matches how the executor treats it.
        if (kw == "range") --range_depth_;
        if (!n->body) return nullptr;
        if (stop.empty()) return error("unexpected EOF");
        next();  // the keyword
        if (stop == "else") {
            // "else if" and "else with" chain a new block that shares this one's {{end}}.
            if (peek().kind == Tok::Ident && (peek().text == "if" || (kw == "with" && peek().text == "with"))) {
                std::string inner = next().text;
                // The inner control() also consumes the shared {{end}}, so this level returns
                // without looking for one. Each link adds a level of depth: in a chain at top
                // level, the hundredth "else if" is refused as too deep.
                auto chained = control(inner, peek().line, depth + 1);
                if (!chained) return nullptr;
                // {{if .A}}x{{else if .B}}y{{end}} becomes an If on .A whose else branch is a list
                // holding one If on .B.
                auto wrap = std::make_shared<Node>();
                wrap->kind = Node::List;
                wrap->children.push_back(chained);
                n->else_body = wrap;
                vars_.resize(vars_before);
                return n;
            }
            if (next().kind != Tok::Right) return error("unexpected token in {{else}}");
            std::string stop2;
            n->else_body = list(stop2, depth + 1);
            if (!n->else_body) return nullptr;
            // After a plain {{else}} only {{end}} can close the block, so a second {{else}} is
            // refused.
            if (stop2 != "end") return error(stop2.empty() ? "unexpected EOF" : "expected end; found {{else}}");
            next();
        }
        if (next().kind != Tok::Right) return error("unexpected token in {{end}}");
        vars_.resize(vars_before);
        return n;
    }

    std::shared_ptr<Pipeline> fail_pipe(const std::string& msg) {
        error(msg);
        return nullptr;
    }

    // end is the token that closes this pipeline: Right for an action, RParen for a parenthesised
    // one. Only range_decl admits the two-name form with a comma.
    std::shared_ptr<Pipeline> pipeline(bool allow_decl, bool range_decl, Tok end, int depth) {
        if (depth > kMaxDepth) return fail_pipe("nesting too deep");
        auto p = std::make_shared<Pipeline>();
        // Only looks ahead until a ':=' or '=' is confirmed, so a plain {{$x}} falls through and
        // is parsed as an operand. "$x.A" has a path and cannot be a target.
        if (allow_decl && peek().kind == Tok::Variable && peek().path.empty()) {
            size_t look = 1;
            std::vector<std::string> names = {peek().text};
            if (range_decl && peek(1).kind == Tok::Comma && peek(2).kind == Tok::Variable) {
                names.push_back(peek(2).text);
                look = 3;
            }
            Tok op = peek(look).kind;
            if (op == Tok::Declare || (op == Tok::Assign && names.size() == 1)) {
                // Skips the names and the operator: two tokens for "$x :=", four for "$k, $v :=".
                pos_ += look + 1;
                p->assign = op == Tok::Assign;
                if (p->assign && std::find(vars_.begin(), vars_.end(), names[0]) == vars_.end())
                    return fail_pipe("undefined variable \"" + names[0] + "\"");
                // The names join vars_ only after the commands are parsed, so {{$x := $x}} needs
                // an earlier $x to read from.
                p->decl = names;
            }
        }
        for (;;) {
            Command cmd;
            while (peek().kind != Tok::Pipe && peek().kind != end) {
                // Meeting the other kind of closer means the parentheses do not balance: "(print 1
                // }}" lacks a right one, "print 1) }}" has one too many.
                if (peek().kind == Tok::Eof || peek().kind == Tok::Right || peek().kind == Tok::RParen)
                    return fail_pipe(peek().kind == Tok::RParen ? "unexpected right paren" : "unclosed left paren");
                Arg a;
                if (!operand(a, depth)) return nullptr;
                cmd.args.push_back(std::move(a));
            }
            // Catches {{}} and "a" || "b". The executor reads the first operand of a command
            // without checking that there is one.
            if (cmd.args.empty()) return fail_pipe("missing value for command");
            const Arg& head = cmd.args[0];
            if (head.kind != Arg::Function && cmd.args.size() > 1) return fail_pipe("can't give argument to non-function");
            // nil is accepted as an argument, as in {{print nil}}, but it cannot be a command of
            // its own.
            if (head.kind == Arg::Nil) return fail_pipe("nil is not a command");
            // A piped value needs a function to receive it, so {{.A | .B}} is refused. The
            // executor counts on this and drops the piped value for other heads.
            if (!p->cmds.empty() && head.kind != Arg::Function) return fail_pipe("can't give argument to non-function");
            p->cmds.push_back(std::move(cmd));
            if (next().kind == end) break;  // else it was '|'
        }
        // Declared names are visible from here to the end of the enclosing block.
        if (!p->assign)
            for (const auto& name : p->decl) vars_.push_back(name);
        return p;
    }

    bool operand(Arg& a, int depth) {
        Token t = next();
        switch (t.kind) {
            case Tok::Field: a.kind = Arg::Field, a.path = t.path; return true;
            case Tok::Dot: a.kind = Arg::Dot; return true;
            case Tok::Variable:
                if (t.text != "$" && std::find(vars_.begin(), vars_.end(), t.text) == vars_.end()) {
                    error("undefined variable \"" + t.text + "\"");
                    return false;
                }
                a.kind = Arg::Variable, a.text = t.text, a.path = t.path;
                return true;
            case Tok::String: a.kind = Arg::String, a.text = t.text; return true;
            case Tok::Char: a.kind = Arg::Int, a.i = std::stoll(t.text); return true;
            case Tok::Number: return number(a, t.text);
            case Tok::LParen:
                a.kind = Arg::Sub;
                // Variables cannot be declared inside parentheses. The raised depth makes the
                // nesting limit apply to parentheses too.
                a.sub = pipeline(false, false, Tok::RParen, depth + 1);
                return a.sub != nullptr;
            case Tok::Ident:
                // true, false and nil are tested before the function table, so they are read as
                // literals.
                if (t.text == "true" || t.text == "false") {
                    a.kind = Arg::Bool, a.b = t.text == "true";
                    return true;
                }
                if (t.text == "nil") return a.kind = Arg::Nil, true;
                if (!kFunctions.count(t.text)) {
                    error("function \"" + t.text + "\" not defined");
                    return false;
                }
                a.kind = Arg::Function, a.text = t.text;
                return true;
            default:
                error("unexpected token in operand");
                return false;
        }
    }

    bool number(Arg& a, const std::string& text) {
        const char* b = text.data();
        const char* e = b + text.size();
        int64_t i = 0;
        // from_chars does not accept a leading '+', so it is skipped. The whole text must be used
        // up: for "1.5" the integer attempt stops at the dot and the number becomes a Float. An
        // integer too large for int64 also goes on to the float attempt.
        if (auto [end, ec] = std::from_chars(b + (text[0] == '+'), e, i); ec == std::errc() && end == e) {
            a.kind = Arg::Int, a.i = i;
            return true;
        }
        double f = 0;
        if (auto [end, ec] = std::from_chars(b + (text[0] == '+'), e, f); ec == std::errc() && end == e) {
            a.kind = Arg::Float, a.f = f;
            return true;
        }
        error("bad number syntax: \"" + text + "\"");
        return false;
    }

    std::vector<Token> toks_;
    size_t pos_ = 0;
    // Names known at this point of the parse, used as a stack like the executor's. "$" is there
    // from the start.
    std::vector<std::string> vars_ = {"$"};
    int range_depth_ = 0;
    std::string err_;
    int err_line_ = 1;
};

}  // namespace

}  // namespace tmpl

Result<Template> Template::Parse(const std::string& name, std::string_view text) {
    std::vector<tmpl::Token> toks;
    std::string err;
    int line = 1;
    // Captures err and line by reference, so it reports what the Lexer or Parser stored in them
    // before it is called.
    auto fail = [&] { return Error("template: " + name + ":" + std::to_string(line) + ": " + err); };
    if (!tmpl::Lexer(text).run(toks, err, line)) return fail();
    std::shared_ptr<tmpl::Node> root;
    if (!tmpl::Parser(std::move(toks)).parse(root, err, line)) return fail();
    Template t;
    t.name_ = name;
    t.root_ = std::move(root);
    return t;
}

// Parses the text again on each call; to render one text repeatedly, keep the Template and call
// Execute. Errors of either stage come back the same way, so a caller cannot tell them apart by
// type.
Result<std::string> renderTemplate(std::string_view text, const TemplateVars& vars) {
    auto t = Template::Parse("prompt", text);
    if (!t) return t.error();
    return t->Execute(vars);
}

}  // namespace kw::chain
