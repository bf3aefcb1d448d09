#pragma once
// Reading tool parameters: a value of the wrong JSON type counts as absent, and numbers
// are doubles whose integer part is taken where a tool wants a count.

#include <optional>
#include <string>

#include "tools/tool.h"

namespace kw::tools {

// The string under `key`, or empty when absent or not a string.
std::string string_param(const Params& p, const std::string& key);
// The number under `key`, when it is one.
std::optional<double> number_param(const Params& p, const std::string& key);
// The number's integer part (toward zero), clamped into int's range; none when absent.
std::optional<int> int_param(const Params& p, const std::string& key);

}  // namespace kw::tools
