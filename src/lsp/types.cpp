#include "lsp/types.h"

namespace kw::lsp {

json::Value Location::to_json() const {
    json::Value v = json::Value::object();
    v["path"] = path;
    v["line"] = line;
    v["character"] = character;
    return v;
}

json::Value TextEdit::to_json() const {
    json::Value v = json::Value::object();
    v["start_line"] = start_line;
    v["start_character"] = start_character;
    v["end_line"] = end_line;
    v["end_character"] = end_character;
    v["new_text"] = new_text;
    return v;
}

json::Value FileEdit::to_json() const {
    json::Value v = json::Value::object();
    v["path"] = path;
    v["edits"] = list_json(edits);
    return v;
}

json::Value CodeAction::to_json() const {
    json::Value v = json::Value::object();
    v["title"] = title;
    v["edits"] = list_json(edits);
    return v;
}

json::Value Diagnostic::to_json() const {
    json::Value v = json::Value::object();
    v["line"] = line;
    v["character"] = character;
    v["end_line"] = end_line;
    v["end_character"] = end_character;
    v["severity"] = severity;
    v["message"] = message;
    if (!source.empty()) v["source"] = source;
    return v;
}

json::Value Symbol::to_json() const {
    json::Value v = json::Value::object();
    v["name"] = name;
    v["kind"] = kind;
    if (!container_name.empty()) v["container_name"] = container_name;
    v["line"] = line;
    v["character"] = character;
    v["end_line"] = end_line;
    v["end_character"] = end_character;
    v["selection_line"] = selection_line;
    v["selection_character"] = selection_character;
    return v;
}

}  // namespace kw::lsp
