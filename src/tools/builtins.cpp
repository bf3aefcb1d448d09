// calculator, echo and the vector-memory tools, and the registration of the built-ins.

#include "tools/builtins.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/strings.h"
#include "memory/vector_store.h"
#include "tools/params.h"

namespace kw::tools {

namespace {

// A 64-bit float the way Go's ParseFloat reads decimal text: an optional sign, digits with
// an optional fraction and exponent, or inf/infinity/nan; out-of-range values are refused.
std::optional<double> parse_float(std::string_view v) {
    // from_chars takes no leading plus, so one is dropped here. "+5" becomes "5", while "+-5" is
    // refused because dropping the plus would otherwise leave a valid "-5".
    if (!v.empty() && v[0] == '+') {
        v.remove_prefix(1);
        if (!v.empty() && (v[0] == '+' || v[0] == '-')) return std::nullopt;
    }
    // from_chars also accepts the form "nan(...)", which the parenthesis test rules out.
    if (v.empty() || v.find('(') != std::string_view::npos) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    // The end check refuses trailing text: "2x" parses as 2 but stops one character short. An
    // overflow such as "1e400" shows up in ec.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return d;
}

// Needs exactly three parts separated by white space, so "2 + 3" works while "2+3" is a single
// part and is refused. In "5 - -3" the last part parses as -3, and the result is 8.
Result<ToolResult> calculate(const Ctx&, const Params& p) {
    std::string expr = string_param(p, "expression");
    if (expr.empty()) return failed("missing 'expression' parameter");
    auto parts = fields(expr);
    if (parts.size() != 3) return failed("expected format: 'a op b' (e.g. '2 + 3')");
    auto a = parse_float(parts[0]);
    if (!a) return failed("bad number " + quote(parts[0]));
    auto b = parse_float(parts[2]);
    if (!b) return failed("bad number " + quote(parts[2]));
    std::string_view op = parts[1];
    double r = 0;
    if (op == "+") r = *a + *b;
    else if (op == "-") r = *a - *b;
    else if (op == "*") r = *a * *b;
    else if (op == "/") {
        // Floating-point division by zero would give an infinity or NaN instead of an error. The
        // test matches -0 as well.
        if (*b == 0) return failed("division by zero");
        r = *a / *b;
    } else {
        return failed("unknown operator " + quote(op));
    }
    return succeeded(format_float_f(r));
}

// The returned function keeps the bare `mem` pointer, so the store must outlive it. An empty hit
// list is a success with empty text.
ToolFunc memory_search(memory::VectorStore* mem) {
    return [mem](const Ctx& ctx, const Params& p) -> Result<ToolResult> {
        std::string query = string_param(p, "query");
        if (query.empty()) return failed("missing 'query' parameter");
        int k = int_param(p, "k").value_or(3);
        auto hits = mem->Search(ctx, query, k);
        if (!hits) return failed(hits.error().message());
        std::string out;
        for (size_t i = 0; i < hits->size(); ++i)
            out += fmt::format("[{}] (score={:.3f}) {}\n", i + 1, (*hits)[i].score, (*hits)[i].text);
        return succeeded(std::move(out));
    };
}

ToolFunc memory_add(memory::VectorStore* mem) {
    return [mem](const Ctx& ctx, const Params& p) -> Result<ToolResult> {
        std::string text = string_param(p, "text");
        if (text.empty()) return failed("missing 'text' parameter");
        // Stays a JSON null unless the caller passes an object; a string or array under "metadata"
        // is dropped without an error. On a const object operator[] needs the key to exist, so
        // contains comes first.
        nlohmann::json metadata;
        if (p.is_object() && p.contains("metadata") && p["metadata"].is_object()) metadata = p["metadata"];
        if (Status st = mem->Add(ctx, text, metadata); !st) return failed(st.error().message());
        return succeeded(fmt::format("added (total: {})", mem->Count()));
    };
}

}  // namespace

ToolFunc calculator_tool() { return calculate; }

ToolFunc echo_tool() {
    return [](const Ctx&, const Params& p) -> Result<ToolResult> { return succeeded(string_param(p, "text")); };
}

void RegisterBuiltins(Registry& reg, memory::VectorStore* mem, const ShellConfig* shell, const WebConfig& web) {
    reg.Register("calculator", "Evaluate simple arithmetic expressions (+, -, *, /)", calculator_tool());
    reg.Register("echo", "Echo the input back — useful for testing", echo_tool());
    reg.Register("web_search", "Search the web for information. Params: query (string), max_results (int, default 5)",
                 web_search_tool(web));
    reg.Register("fetch_url",
                 "Fetch a web page and return its readable text. Params: url (string). Use after web_search to read "
                 "a specific result.",
                 fetch_url_tool(web));
    // `defaults` ends with this call, so the shell tool must keep its own copy of the settings. A
    // null `shell` still registers shell_exec, as Enabled starts out true.
    ShellConfig defaults;
    const ShellConfig& sh = shell ? *shell : defaults;
    if (sh.Enabled)
        reg.Register("shell_exec", "Execute a shell command. Params: command (string). Returns stdout/stderr and exit code",
                     shell_exec_tool(sh));
    // Enabled() is asked once, at registration, and not again when the tools run.
    if (mem && mem->Enabled()) {
        reg.Register("memory_search", "Search the vector memory store for relevant context", memory_search(mem));
        reg.Register("memory_add", "Add a document to the vector memory store", memory_add(mem));
    }
}

}  // namespace kw::tools
