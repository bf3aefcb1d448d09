#pragma once
// Between workspace paths ('/'-separated, relative to the root) and the server's file URIs.

#include <optional>
#include <string>

namespace kw::lsp {

// "file://" + the absolute path, percent-escaped the way Go escapes URL paths (as gopls
// writes its own URIs), so names with spaces, '%' or '#' survive the trip.
std::string file_uri(const std::string& abs_path);
// The URI of workspace path `rel` under `root`.
std::string relToURI(const std::string& root, const std::string& rel);
// The workspace path of a file URI, or nothing when the URI is not a file URI, is badly
// escaped, or names something that is not inside `root` (the standard library, other
// modules, the root itself).
std::optional<std::string> uriToRel(const std::string& root, const std::string& uri);

}  // namespace kw::lsp
