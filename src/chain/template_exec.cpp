// Running a parsed prompt template over its variables.

#include <algorithm>

#include <fmt/format.h>

#include "base/gotext.h"
#include "chain/template.h"
#include "chain/template_ast.h"
#include "net/http.h"

namespace kw::chain {

namespace tmpl {

namespace {

// Templates are the user's own files, but a slip such as ranges nested a hundred deep must
// end in an error, not a hung request.
constexpr size_t kMaxOutput = 16 << 20;
// Counts walk() calls, about 4.2 million. The output limit alone would not stop loops that print
// nothing: seven nested ranges over ten keys already make ten million passes.
constexpr size_t kMaxSteps = 1 << 22;

// A tagged value: kind says which one of the other fields counts. Invalid is a name missing from
// the data, Nil is a nil written in the template or a missing value passed to a function. The
// variables hold plain strings, so the one Map is the root data and a map inside a map cannot
// occur.
struct Value {
    enum Kind { Invalid, Nil, Str, Bool, Int, Float, Map } kind = Invalid;
    std::string s;
    bool b = false;
    int64_t i = 0;
    double f = 0;
    // Borrowed from the caller of Execute, so copying a Value copies the pointer and not the map.
    const TemplateVars* m = nullptr;

    static Value str(std::string v) { Value x; x.kind = Str; x.s = std::move(v); return x; }
    static Value boolean(bool v) { Value x; x.kind = Bool; x.b = v; return x; }
    static Value integer(int64_t v) { Value x; x.kind = Int; x.i = v; return x; }
};

// Go's type names, for error texts and printf's mismatch notes. Invalid and Nil both come out as
// "<nil>".
const char* type_name(const Value& v) {
    switch (v.kind) {
        case Value::Str: return "string";
        case Value::Bool: return "bool";
        case Value::Int: return "int";
        case Value::Float: return "float64";
        case Value::Map: return "map[string]string";
        default: return "<nil>";
    }
}

// Go's %v.
std::string show(const Value& v) {
    switch (v.kind) {
        case Value::Invalid: return "<no value>";
        case Value::Nil: return "<nil>";
        case Value::Str: return v.s;
        case Value::Bool: return v.b ? "true" : "false";
        case Value::Int: return std::to_string(v.i);
        case Value::Float: return format_float_g(v.f);
        // std::map iterates in key order, so the text is the same on each run: b=2 and a=1 give
        // "map[a:1 b:2]".
        case Value::Map: {
            std::string out = "map[";
            bool first = true;
            for (const auto& [k, val] : *v.m) {
                if (!first) out += ' ';
                first = false;
                out += k + ":" + val;
            }
            return out + "]";
        }
    }
    return "";
}

// Decides if, with, and, or and not. Template variables are strings, so a variable holding "0" or
// "false" counts as true; only the empty string is false. Missing and nil values are false too.
bool truth(const Value& v) {
    switch (v.kind) {
        case Value::Str: return !v.s.empty();
        case Value::Bool: return v.b;
        case Value::Int: return v.i != 0;
        case Value::Float: return v.f != 0;
        case Value::Map: return !v.m->empty();
        default: return false;
    }
}

// Works in one pass and does not look at its own output again, so the '&' of an inserted entity is
// not escaped a second time. Bytes of multi-byte UTF-8 characters fall to the default case and
// pass through unchanged.
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\0': out += "\uFFFD"; break;
            default: out += c;
        }
    }
    return out;
}

// fmt.Sprint: a space between operands when neither side is a string.
std::string sprint(const std::vector<Value>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        // With "a", 1, 2 the result is "a1 2": the string next to 1 suppresses the first space,
        // while the two numbers get one between them.
        if (i > 0 && args[i].kind != Value::Str && args[i - 1].kind != Value::Str) out += ' ';
        out += show(args[i]);
    }
    return out;
}

// Go's note for a verb that does not fit its operand, put in the output instead of raising an
// error: %d given "x" yields "%!d(string=x)".
std::string bad_verb(char verb, const Value& v) {
    if (v.kind == Value::Nil) return fmt::format("%!{}(<nil>)", verb);
    return fmt::format("%!{}({}={})", verb, type_name(v), show(v));
}

// fmt.Sprintf for the verbs prompts use: %v %s %d %q %t %f %g %e %x and %%, with flags
// '-' and '0', a width and a precision.
std::string format_printf(const std::string& format, const std::vector<Value>& args) {
    std::string out;
    // Index of the next unused operand. It moves only when a verb takes one, so "%%" leaves it
    // alone and whatever remains at the end is reported as EXTRA.
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        bool left = false, zero = false;
        size_t j = i + 1;
        // '+', ' ' and '#' are stepped over so that the verb behind them is still found, but they
        // change nothing in the output.
        for (; j < format.size() && (format[j] == '-' || format[j] == '0' || format[j] == '+' || format[j] == ' ' || format[j] == '#'); ++j) {
            if (format[j] == '-') left = true;
            if (format[j] == '0') zero = true;
        }
        // A precision of -1 means none was written, which differs from 0. Both numbers are capped
        // at 65536, which keeps the multiplication by ten within int and bounds the padding one
        // verb can ask for.
        int width = 0, prec = -1;
        for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) width = std::min(width * 10 + (format[j] - '0'), 1 << 16);
        if (j < format.size() && format[j] == '.') {
            // A dot without digits means precision 0, so "%.s" prints an empty string.
            prec = 0;
            for (++j; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) prec = std::min(prec * 10 + (format[j] - '0'), 1 << 16);
        }
        // The format ended before a verb came: "100%" gives "100%!(NOVERB)".
        if (j >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        char verb = format[j];
        // Moves the outer loop onto the verb, so its ++i goes on with the character after it.
        i = j;
        if (verb == '%') {
            out += '%';
            continue;
        }
        // Too few operands is not an error either; the note goes into the text and the rest of the
        // format is still processed.
        if (next >= args.size()) {
            out += fmt::format("%!{}(MISSING)", verb);
            continue;
        }
        const Value& v = args[next++];
        std::string piece;
        bool numeric = v.kind == Value::Int || v.kind == Value::Float;
        switch (verb) {
            case 'v': piece = show(v); break;
            case 's':
                piece = v.kind == Value::Str || v.kind == Value::Map ? show(v) : bad_verb(verb, v);
                if (v.kind == Value::Str && prec >= 0 && static_cast<size_t>(prec) < piece.size()) piece.resize(prec);
                break;
            case 'q': piece = v.kind == Value::Str ? quote(v.s) : bad_verb(verb, v); break;
            case 'd': piece = v.kind == Value::Int ? std::to_string(v.i) : bad_verb(verb, v); break;
            case 't': piece = v.kind == Value::Bool ? show(v) : bad_verb(verb, v); break;
            case 'x':
                // The sign is written apart and the magnitude negated as unsigned, because
                // negating the smallest int64 as signed would overflow. -255 becomes "-ff", and
                // the string "Hi" becomes "4869".
                if (v.kind == Value::Int) piece = v.i < 0 ? "-" + fmt::format("{:x}", -static_cast<uint64_t>(v.i)) : fmt::format("{:x}", v.i);
                else if (v.kind == Value::Str) for (unsigned char c : v.s) piece += fmt::format("{:02x}", c);
                else piece = bad_verb(verb, v);
                break;
            case 'f': case 'g': case 'e':
                if (v.kind == Value::Float) {
                    // A bare %g uses the same form as %v. Other cases build a fmt spec at run
                    // time, with precision 6 when none was given: "%.2f" makes "{:.2f}" and turns
                    // 3.14159 into "3.14".
                    if (verb == 'g' && prec < 0) piece = format_float_g(v.f);
                    else piece = fmt::format(fmt::runtime(std::string("{:.") + std::to_string(prec < 0 ? 6 : prec) + verb + "}"), v.f);
                } else {
                    piece = bad_verb(verb, v);
                }
                break;
            default: piece = bad_verb(verb, v);
        }
        if (static_cast<int>(piece.size()) < width) {
            // '-' is tested first and so wins over '0'. Zeros go behind a minus sign, so "%05d"
            // with -42 gives "-0042"; operands that are not numbers are padded with spaces even
            // under '0'.
            size_t pad = static_cast<size_t>(width) - piece.size();
            if (left) piece += std::string(pad, ' ');
            else if (zero && numeric) piece.insert(piece[0] == '-' ? 1 : 0, pad, '0');
            else piece.insert(0, pad, ' ');
        }
        out += piece;
    }
    // Operands no verb asked for are listed at the end: format "a" with the operand 1 gives
    // "a%!(EXTRA int=1)".
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            out += std::string(type_name(args[k])) + "=" + show(args[k]);
        }
        out += ")";
    }
    return out;
}

// The state of one run. The dot travels down the recursion as a parameter, while the variable
// stack, the output, the step count and the pending break or continue are members shared by the
// methods.
class Exec {
public:
    // Keeps a reference to the name and a pointer to the map, so both must outlive the object. "$"
    // goes in first, at the bottom of the stack, and stays there because scopes are cut back only
    // to marks taken later.
    Exec(const TemplateVars& vars, const std::string& name) : name_(name) {
        root_.kind = Value::Map;
        root_.m = &vars;
        vars_.push_back({"$", root_});
    }

    // An error discards the text rendered so far. On success the output is moved out, so an Exec
    // serves for one run.
    Result<std::string> run(const Node& node) {
        if (Status st = walk(node, root_); !st) return st.error();
        return std::move(out_);
    }

private:
    // A break or continue node only sets flow_. Lists then stop early on the way up, until the
    // nearest range body reads the flag and resets it.
    enum class Flow { Normal, Break, Continue };

    Error fail(const Node& at, const std::string& msg) const {
        return Error(fmt::format("template: {}:{}: executing \"{}\": {}", name_, at.line, name_, msg));
    }

    Status walk(const Node& n, const Value& dot) {
        if (++steps_ > kMaxSteps) return fail(n, "too much work (endless or deeply nested loops?)");
        switch (n.kind) {
            case Node::List:
                for (const auto& c : n.children) {
                    if (Status st = walk(*c, dot); !st) return st;
                    // Skips the remaining siblings but leaves flow_ set, so that the lists further
                    // out stop as well.
                    if (flow_ != Flow::Normal) break;
                }
                return {};
            case Node::Text:
                out_ += n.text;
                break;
            case Node::Action: {
                auto v = pipeline(n, *n.pipe, dot);
                if (!v) return v.error();
                // A pipeline that declares or assigns is evaluated for its effect and prints
                // nothing, as with {{$x := "a"}}.
                if (n.pipe->decl.empty()) out_ += show(*v);
                break;
            }
            case Node::If:
            case Node::With: {
                // Taken before the pipeline runs, so a variable declared in it is visible in both
                // branches and disappears with the block.
                size_t mark = vars_.size();
                auto v = pipeline(n, *n.pipe, dot);
                if (!v) return v.error();
                Status st;
                // Only a with that holds moves the dot to its value; an if, and the else branch of
                // either, keeps the outer dot.
                if (truth(*v)) st = walk(*n.body, n.kind == Node::With ? *v : dot);
                else if (n.else_body) st = walk(*n.else_body, dot);
                vars_.resize(mark);
                if (!st) return st;
                break;
            }
            case Node::Range: {
                Status st = range(n, dot);
                if (!st) return st;
                break;
            }
            case Node::Break: flow_ = Flow::Break; break;
            case Node::Continue: flow_ = Flow::Continue; break;
        }
        // Checked after a node has written, so the output can pass the limit by what that one node
        // added before the run stops.
        if (out_.size() > kMaxOutput) return fail(n, "output too large");
        return {};
    }

    Status range(const Node& n, const Value& dot) {
        size_t mark = vars_.size();
        Pipeline p = *n.pipe;
        std::vector<std::string> names = p.decl;
        // With the names removed, pipeline() only computes the value for {{range $k, $v := .}};
        // otherwise it would bind the whole map to both names. The loop below binds them per
        // element.
        p.decl.clear();
        auto v = pipeline(n, p, dot);
        if (!v) return v.error();
        Status st;
        if (v->kind == Value::Map && !v->m->empty()) {
            for (const auto& [key, elem] : *v->m) {
                Value e = Value::str(elem);
                // Drops the loop variables of the previous pass together with anything its body
                // declared, so passes do not see each other's variables.
                vars_.resize(mark);
                if (names.size() == 1) vars_.push_back({names[0], e});
                // One name receives the element, two receive key and element: for a=1, {{range $k,
                // $v := .}} sets $k to "a" and $v to "1".
                if (names.size() == 2) {
                    vars_.push_back({names[0], Value::str(key)});
                    vars_.push_back({names[1], e});
                }
                st = walk(*n.body, e);
                if (!st) break;
                Flow f = flow_;
                // Reset here so that a break ends this range and not the one around it. A continue
                // needs nothing more, as the body's list has already stopped.
                flow_ = Flow::Normal;
                if (f == Flow::Break) break;
            }
        } else if (v->kind == Value::Map || v->kind == Value::Invalid || v->kind == Value::Nil) {
            // flow_ is not reset after the else branch, so a break written there acts on the range
            // outside this one.
            if (n.else_body) st = walk(*n.else_body, dot);
        } else {
            st = fail(n, "range can't iterate over " + show(*v));
        }
        vars_.resize(mark);
        return st;
    }

    // Searches from the newest entry back, so an inner declaration hides an outer one of the same
    // name. The pointer is good only until vars_ next grows or shrinks.
    Value* lookup(const std::string& name) {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
            if (it->first == name) return &it->second;
        return nullptr;
    }

    Result<Value> fields(const Node& at, Value v, const std::vector<std::string>& path) {
        for (const auto& name : path) {
            // Elements are strings, so a second step cannot succeed. With A missing, {{.A.B}}
            // prints "<no value>"; with A present it fails on field B in type string.
            if (v.kind == Value::Invalid) return v;  // a missing value stays missing
            if (v.kind != Value::Map) return fail(at, "can't evaluate field " + name + " in type " + type_name(v));
            auto it = v.m->find(name);
            v = it == v.m->end() ? Value() : Value::str(it->second);
        }
        return v;
    }

    Result<Value> pipeline(const Node& at, const Pipeline& p, const Value& dot) {
        Value value;
        // Tells a first command, which has no piped value, from a later one whose piped value
        // happens to be missing.
        bool have = false;
        for (const auto& cmd : p.cmds) {
            auto v = command(at, cmd, dot, have ? &value : nullptr);
            if (!v) return v;
            value = std::move(*v);
            have = true;
        }
        // '=' overwrites the existing entry in place, so a change made inside an {{if}} to an
        // outer variable lasts beyond the block. ':=' pushes a new entry that goes when the
        // block's scope is cut back.
        if (p.assign) *lookup(p.decl[0]) = value;
        else for (const auto& name : p.decl) vars_.push_back({name, value});
        return value;
    }

    Result<Value> arg(const Node& at, const Arg& a, const Value& dot) {
        switch (a.kind) {
            case Arg::Field: return fields(at, dot, a.path);
            case Arg::Dot: return dot;
            case Arg::Variable: {
                Value* v = lookup(a.text);
                if (!v) return fail(at, "undefined variable: " + a.text);
                return fields(at, *v, a.path);
            }
            case Arg::String: return Value::str(a.text);
            case Arg::Bool: return Value::boolean(a.b);
            case Arg::Int: return Value::integer(a.i);
            case Arg::Float: {
                Value v;
                v.kind = Value::Float;
                v.f = a.f;
                return v;
            }
            case Arg::Nil: {
                Value v;
                v.kind = Value::Nil;
                return v;
            }
            case Arg::Sub: return pipeline(at, *a.sub, dot);
            // A function name used as an operand is called without arguments; only the first word
            // of a command receives the operands after it.
            case Arg::Function: return call(at, a.text, {}, dot, nullptr);
        }
        return Value();
    }

    Result<Value> command(const Node& at, const Command& cmd, const Value& dot, const Value* piped) {
        const Arg& head = cmd.args[0];
        // The parser refuses operands after a non-function and refuses to pipe into one, so
        // nothing is lost by ignoring piped here. It also refuses empty commands, which makes
        // args[0] valid.
        if (head.kind != Arg::Function) return arg(at, head, dot);
        std::vector<const Arg*> rest;
        for (size_t i = 1; i < cmd.args.size(); ++i) rest.push_back(&cmd.args[i]);
        return call(at, head.text, rest, dot, piped);
    }

    Result<Value> call(const Node& at, const std::string& fn, const std::vector<const Arg*>& args, const Value& dot,
                       const Value* piped) {
        // The piped value counts as the last argument: "a" | printf "%s-%s" "b" gives "b-a".
        size_t n = args.size() + (piped ? 1 : 0);
        // Arguments are evaluated on demand so that and/or stop early, as Go's do.
        auto get = [&](size_t i) -> Result<Value> {
            Result<Value> v = i < args.size() ? arg(at, *args[i], dot) : Result<Value>(*piped);
            if (v && v->kind == Value::Invalid) v->kind = Value::Nil;  // a missing value passed on is nil
            return v;
        };
        auto want = [&](size_t count) -> Status {
            if (n != count) return fail(at, fmt::format("wrong number of args for {}: want {} got {}", fn, count, n));
            return {};
        };
        if (fn == "and" || fn == "or") {
            if (n == 0) return fail(at, fmt::format("wrong number of args for {}: want at least 1 got 0", fn));
            Value v;
            for (size_t i = 0; i < n; ++i) {
                auto x = get(i);
                if (!x) return x;
                v = *x;
                // Returns the deciding operand itself, not a bool. {{or .Name "guest"}} stops at a
                // non-empty Name and otherwise gives "guest"; and stops at the first false
                // operand.
                if (truth(v) != (fn == "and")) break;
            }
            return v;
        }
        // The remaining functions evaluate their operands before any count check, so an error
        // inside an operand is reported ahead of a wrong number of arguments.
        std::vector<Value> vals;
        for (size_t i = 0; i < n; ++i) {
            auto x = get(i);
            if (!x) return x;
            vals.push_back(std::move(*x));
        }
        if (fn == "not") {
            if (Status st = want(1); !st) return st.error();
            return Value::boolean(!truth(vals[0]));
        }
        if (fn == "len") {
            if (Status st = want(1); !st) return st.error();
            // Counts bytes, as Go does: "é" in UTF-8 has length 2.
            if (vals[0].kind == Value::Str) return Value::integer(static_cast<int64_t>(vals[0].s.size()));
            if (vals[0].kind == Value::Map) return Value::integer(static_cast<int64_t>(vals[0].m->size()));
            return fail(at, std::string("error calling len: len of type ") + type_name(vals[0]));
        }
        if (fn == "index") {
            if (n < 1) return fail(at, "wrong number of args for index: want at least 1 got 0");
            Value v = vals[0];
            for (size_t i = 1; i < n; ++i) {
                if (v.kind == Value::Map && vals[i].kind == Value::Str) {
                    auto it = v.m->find(vals[i].s);
                    // An absent key gives an empty string here, Go's zero value, whereas {{.x}}
                    // for the same key prints "<no value>".
                    v = Value::str(it == v.m->end() ? "" : it->second);
                } else if (v.kind == Value::Str && vals[i].kind == Value::Int) {
                    if (vals[i].i < 0 || static_cast<size_t>(vals[i].i) >= v.s.size())
                        return fail(at, fmt::format("error calling index: index out of range: {}", vals[i].i));
                    // Indexing a string gives the byte as a number, 98 for index "abc" 1. The
                    // unsigned cast keeps bytes from 0x80 up positive.
                    v = Value::integer(static_cast<unsigned char>(v.s[static_cast<size_t>(vals[i].i)]));
                } else {
                    return fail(at, std::string("error calling index: can't index item of type ") + type_name(v));
                }
            }
            return v;
        }
        if (fn == "eq" || fn == "ne" || fn == "lt" || fn == "le" || fn == "gt" || fn == "ge") return compare(at, fn, vals);
        if (fn == "print") return Value::str(sprint(vals));
        if (fn == "println") {
            std::string out;
            // Unlike print, println puts a space between strings too: "a" "b" gives "a b" and a
            // newline, where print gives "ab".
            for (size_t i = 0; i < vals.size(); ++i) out += (i ? " " : "") + show(vals[i]);
            return Value::str(out + "\n");
        }
        if (fn == "printf") {
            if (n < 1 || vals[0].kind != Value::Str) return fail(at, "printf needs a format string");
            return Value::str(format_printf(vals[0].s, std::vector<Value>(vals.begin() + 1, vals.end())));
        }
        if (fn == "html") return Value::str(html_escape(sprint(vals)));
        if (fn == "urlquery") return Value::str(net::query_escape(sprint(vals)));
        // Function names are also listed in kFunctions in template_parse.cpp. A name added there
        // without a branch here would parse and then end at this error.
        return fail(at, "function \"" + fn + "\" not defined");
    }

    Result<Value> compare(const Node& at, const std::string& fn, const std::vector<Value>& vals) {
        // eq takes more than two operands and asks whether the first equals any of the others; the
        // other comparisons take exactly two.
        if (vals.size() < 2 || (fn != "eq" && vals.size() != 2))
            return fail(at, fmt::format("wrong number of args for {}: want 2 got {}", fn, vals.size()));
        auto basic = [](const Value& v) { return v.kind == Value::Str || v.kind == Value::Int || v.kind == Value::Float || v.kind == Value::Bool; };
        // -1, 0, 1, or 2 when the pair cannot be ordered.
        auto cmp = [](const Value& a, const Value& b) -> int {
            // Looks at a's kind alone, so the caller compares kinds first. Strings are ordered by
            // bytes, which puts "10" before "9".
            if (a.kind == Value::Str) return a.s < b.s ? -1 : a.s > b.s ? 1 : 0;
            if (a.kind == Value::Int) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
            if (a.kind == Value::Float) return a.f < b.f ? -1 : a.f > b.f ? 1 : 0;
            return a.b == b.b ? 0 : 2;
        };
        const Value& a = vals[0];
        if (!basic(a)) return fail(at, "error calling " + fn + ": invalid type for comparison");
        bool any_equal = false;
        for (size_t i = 1; i < vals.size(); ++i) {
            if (!basic(vals[i])) return fail(at, "error calling " + fn + ": invalid type for comparison");
            // No conversion takes place. Variables are strings, so {{eq .Count 3}} ends here,
            // while {{eq .Count "3"}} compares.
            if (vals[i].kind != a.kind) return fail(at, "error calling " + fn + ": incompatible types for comparison");
            int c = cmp(a, vals[i]);
            // eq goes through the remaining operands even after a match, so {{eq "a" "a" 1}} still
            // fails on the mixed types. The other functions return in the first pass.
            if (fn == "eq") any_equal = any_equal || c == 0;
            else if (fn == "ne") return Value::boolean(c != 0);
            else if (a.kind == Value::Bool) return fail(at, "error calling " + fn + ": invalid type for comparison");
            else if (fn == "lt") return Value::boolean(c < 0);
            else if (fn == "le") return Value::boolean(c <= 0);
            else if (fn == "gt") return Value::boolean(c > 0);
            else return Value::boolean(c >= 0);
        }
        return Value::boolean(any_equal);
    }

    const std::string& name_;
    Value root_;
    // Used as a stack. A block remembers the size on entry and cuts back to it on leaving, which
    // ends the scope of what was declared inside.
    std::vector<std::pair<std::string, Value>> vars_;
    std::string out_;
    size_t steps_ = 0;
    Flow flow_ = Flow::Normal;
};

}  // namespace

}  // namespace tmpl

// Each call makes a fresh Exec over the shared, constant tree, so one parsed template can be run
// repeatedly with different variables.
Result<std::string> Template::Execute(const TemplateVars& vars) const {
    return tmpl::Exec(vars, name_).run(*root_);
}

}  // namespace kw::chain
