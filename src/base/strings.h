#pragma once
// Small text helpers shared across modules.

#include <string>
#include <string_view>
#include <vector>

namespace kw {

// Without leading and trailing white space (space, tab, CR, LF, VT, FF), as Go's TrimSpace.
std::string trim_space(std::string_view s);
// ASCII lower case.
std::string to_lower(std::string_view s);
// Without trailing '/' characters.
std::string trim_trailing_slashes(std::string_view s);
// The words of `s` between runs of ASCII white space, as Go's strings.Fields splits them.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace kw
