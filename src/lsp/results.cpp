#include "lsp/results.h"

#include <algorithm>
#include <limits>

namespace kw::lsp {

namespace {

using nlohmann::json;

int int_of(const json& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0;
    double v = it->get<double>();
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

std::string string_of(const json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

const json& member(const json& obj, const char* key) {
    static const json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

Position position_of(const json& p) { return {int_of(p, "line"), int_of(p, "character")}; }

std::optional<Location> location_of(const json& loc, const UriMap& map) {
    auto path = map(string_of(loc, "uri"));
    if (!path) return std::nullopt;
    Position p = position_of(member(member(loc, "range"), "start"));
    return Location{*path, p.line, p.character};
}

TextEdit text_edit_of(const json& e) {
    const json& range = member(e, "range");
    Position s = position_of(member(range, "start")), t = position_of(member(range, "end"));
    return {s.line, s.character, t.line, t.character, string_of(e, "newText")};
}

void flatten_into(const json& list, const std::string& parent, std::vector<Symbol>& out) {
    if (!list.is_array()) return;
    for (const json& s : list) {
        auto [name, receiver] = splitReceiver(string_of(s, "name"));
        const json& range = member(s, "range");
        Position start = position_of(member(range, "start")), end = position_of(member(range, "end"));
        Position sel = position_of(member(member(s, "selectionRange"), "start"));
        Symbol sym{name, int_of(s, "kind"), receiver.empty() ? parent : receiver, start.line, start.character,
                   end.line, end.character, sel.line, sel.character};
        out.push_back(sym);
        flatten_into(member(s, "children"), name, out);
    }
}

}  // namespace

Result<std::string> hover_text(const json& result) {
    if (result.is_null() || (result.is_object() && result.empty())) return std::string();
    const json& contents = member(result, "contents");
    if (!contents.is_object() || !member(contents, "value").is_string())
        return Error("decode hover response: contents is not markup content");
    return string_of(contents, "value");
}

std::optional<Location> first_location(const json& result, const UriMap& map) {
    if (!result.is_array() || result.empty()) return std::nullopt;
    return location_of(result[0], map);
}

std::vector<Location> workspace_locations(const json& result, const UriMap& map) {
    std::vector<Location> out;
    if (!result.is_array()) return out;
    for (const json& loc : result)
        if (auto l = location_of(loc, map)) out.push_back(std::move(*l));
    std::sort(out.begin(), out.end(), [](const Location& a, const Location& b) {
        if (a.path != b.path) return a.path < b.path;
        if (a.line != b.line) return a.line < b.line;
        return a.character < b.character;
    });
    return out;
}

std::vector<FileEdit> document_changes(const json& workspace_edit, const UriMap& map) {
    std::vector<FileEdit> out;
    const json& changes = member(workspace_edit, "documentChanges");
    if (!changes.is_array()) {
        // The older form, a map from document to its edits (clangd's, for one).
        const json& by_uri = member(workspace_edit, "changes");
        if (!by_uri.is_object()) return out;
        for (const auto& [u, edits] : by_uri.items()) {
            auto path = map(u);
            if (!path) continue;
            FileEdit fe{*path, {}};
            if (edits.is_array())
                for (const json& e : edits) fe.edits.push_back(text_edit_of(e));
            out.push_back(std::move(fe));
        }
        return out;
    }
    for (const json& change : changes) {
        auto path = map(string_of(member(change, "textDocument"), "uri"));
        if (!path) continue;
        FileEdit fe{*path, {}};
        const json& edits = member(change, "edits");
        if (edits.is_array())
            for (const json& e : edits) fe.edits.push_back(text_edit_of(e));
        out.push_back(std::move(fe));
    }
    return out;
}

Result<std::vector<CodeAction>> code_actions(const json& result, const UriMap& map) {
    std::vector<CodeAction> out;
    if (result.is_null()) return out;
    if (!result.is_array())
        return Error(std::string("decode codeAction response: json: cannot unmarshal ") + result.type_name() +
                     " into Go value of type []lsp.codeAction");
    for (const json& action : result) {
        if (!action.is_object())
            return Error(std::string("decode codeAction response: json: cannot unmarshal ") + action.type_name() +
                         " into Go value of type lsp.codeAction");
        const json& edit = member(action, "edit");
        if (!edit.is_object()) continue;
        auto edits = document_changes(edit, map);
        if (edits.empty()) continue;
        out.push_back({string_of(action, "title"), std::move(edits)});
    }
    return out;
}

std::vector<TextEdit> text_edits(const json& list) {
    std::vector<TextEdit> out;
    if (!list.is_array()) return out;
    for (const json& e : list) out.push_back(text_edit_of(e));
    return out;
}

std::vector<Symbol> flatten_symbols(const json& result) {
    std::vector<Symbol> out;
    flatten_into(result, "", out);
    std::stable_sort(out.begin(), out.end(), [](const Symbol& a, const Symbol& b) {
        return a.line != b.line ? a.line < b.line : a.character < b.character;
    });
    return out;
}

std::pair<std::string, std::string> splitReceiver(std::string_view name) {
    if (name.starts_with("(")) {
        size_t close = name.find(").");
        if (close != std::string_view::npos && close + 2 < name.size()) {
            std::string_view receiver = name.substr(1, close - 1);
            if (receiver.starts_with("*")) receiver.remove_prefix(1);
            return {std::string(name.substr(close + 2)), std::string(receiver)};
        }
    }
    return {std::string(name), ""};
}

std::vector<Diagnostic> diagnostics_from(const json& list) {
    std::vector<Diagnostic> out;
    if (!list.is_array()) return out;
    for (const json& d : list) {
        const json& range = member(d, "range");
        Position s = position_of(member(range, "start")), e = position_of(member(range, "end"));
        int severity = int_of(d, "severity");
        out.push_back({s.line, s.character, e.line, e.character, severity == 0 ? 1 : severity, string_of(d, "message"),
                       string_of(d, "source")});
    }
    return out;
}

json diagnostic_to_lsp(const Diagnostic& d) {
    json v = {{"range",
               {{"start", {{"line", d.line}, {"character", d.character}}},
                {"end", {{"line", d.end_line}, {"character", d.end_character}}}}},
              {"severity", d.severity},
              {"message", d.message}};
    if (!d.source.empty()) v["source"] = d.source;
    return v;
}

}  // namespace kw::lsp
