#pragma once
// The include/exclude globs of search and replace, matched against whole workspace paths.

#include <string>
#include <string_view>
#include <vector>

namespace kw::workspace {

// One pattern against one path, both lower-cased first. "*.ext" matches the ending at any
// depth; anything else is a shell pattern over the whole path where '*' and '?' stop at
// '/', "[...]" is a class (ranges, '^' negation) and '\' quotes. Malformed: no match.
bool matchGlobSearch(std::string_view pattern, std::string_view path);

// A comma-separated list: trimmed elements, empty ones ignored, any one matching is enough.
bool matchAnyGlob(std::string_view list, std::string_view path);

// The elements of a list, trimmed, without empty ones.
std::vector<std::string> split_glob_list(std::string_view list);

}  // namespace kw::workspace
