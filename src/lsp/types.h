#pragma once
// The language-feature records exchanged with the web client. Lines and characters are
// 0-based; characters count UTF-16 code units, as the language server protocol does.

#include <string>
#include <vector>

#include "base/json_out.h"

namespace kw::lsp {

struct Position {
    int line = 0;
    int character = 0;
};

struct Location {
    std::string path;  // workspace path
    int line = 0;
    int character = 0;

    // {"path", "line", "character"}
    json::Value to_json() const;
};

struct TextEdit {
    int start_line = 0;
    int start_character = 0;
    int end_line = 0;
    int end_character = 0;
    std::string new_text;

    // {"start_line", "start_character", "end_line", "end_character", "new_text"}
    json::Value to_json() const;
};

struct FileEdit {
    std::string path;  // workspace path
    std::vector<TextEdit> edits;

    // {"path", "edits"}
    json::Value to_json() const;
};

struct CodeAction {
    std::string title;
    std::vector<FileEdit> edits;

    // {"title", "edits"}
    json::Value to_json() const;
};

struct Diagnostic {
    int line = 0;
    int character = 0;
    int end_line = 0;
    int end_character = 0;
    int severity = 1;  // 1 error, 2 warning, 3 information, 4 hint
    std::string message;
    // Which checker reported it ("compiler", an analyzer's name). gopls offers an analyzer's
    // quick fixes only for a diagnostic that names its source, so it travels both ways.
    std::string source;

    // {"line", "character", "end_line", "end_character", "severity", "message", "source" (when set)}
    json::Value to_json() const;
};

struct Symbol {
    std::string name;
    int kind = 0;  // the protocol's symbol kind number
    std::string container_name;
    int line = 0;
    int character = 0;
    int end_line = 0;
    int end_character = 0;
    int selection_line = 0;
    int selection_character = 0;

    // {"name", "kind", "container_name" (when set), "line", "character", "end_line",
    //  "end_character", "selection_line", "selection_character"}
    json::Value to_json() const;
};

// A JSON list of records, empty lists included ([] rather than null).
template <typename T>
json::Value list_json(const std::vector<T>& items) {
    json::Value out = json::Value::array();
    for (const auto& i : items) out.push_back(i.to_json());
    return out;
}

}  // namespace kw::lsp
