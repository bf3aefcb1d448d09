#pragma once
// A child's standard error in our log. A child that writes to a pipe nobody reads stops
// once the pipe is full, so its error stream is always drained, line by line.

#include <string_view>

namespace kw::process {

class Child;

// Reads the child's standard error until it ends and logs each line as `prefix` followed
// by the line without its line end; a line longer than 4 KiB is logged in pieces.
void log_error_lines(Child& child, std::string_view prefix);

}  // namespace kw::process
