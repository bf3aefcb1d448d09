#pragma once
// Reading the server's answers into the records the web client gets, and the few records
// that go back to the server. Pure functions: URIs are mapped by the caller's `UriMap`, and
// whatever maps to no workspace path (the standard library, other modules) is dropped.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "lsp/types.h"

namespace kw::lsp {

using UriMap = std::function<std::optional<std::string>(const std::string& uri)>;

// The markup of a hover answer; empty for an empty or null answer.
Result<std::string> hover_text(const nlohmann::json& result);
// The first location of a list when it lies in the workspace.
std::optional<Location> first_location(const nlohmann::json& result, const UriMap& map);
// Every location in the workspace, by path (bytes), line, then character.
std::vector<Location> workspace_locations(const nlohmann::json& result, const UriMap& map);
// The `documentChanges` of a workspace edit, in the server's order.
std::vector<FileEdit> document_changes(const nlohmann::json& workspace_edit, const UriMap& map);
// Actions with an edit inside the workspace; "decode codeAction response: ..." when the
// answer is not a list of actions.
Result<std::vector<CodeAction>> code_actions(const nlohmann::json& result, const UriMap& map);
// A list of `range` + `newText`.
std::vector<TextEdit> text_edits(const nlohmann::json& list);
// A document symbol tree flattened parents first, then sorted by start line and character.
std::vector<Symbol> flatten_symbols(const nlohmann::json& result);
// "(*Greeter).Hello" gives {"Hello", "Greeter"}; any other name stays whole with no receiver.
std::pair<std::string, std::string> splitReceiver(std::string_view name);

// The diagnostics of a publishDiagnostics notification (severity 1 when absent).
std::vector<Diagnostic> diagnostics_from(const nlohmann::json& list);
// A diagnostic as the protocol writes it: range, severity, message, source.
nlohmann::json diagnostic_to_lsp(const Diagnostic& d);

}  // namespace kw::lsp
