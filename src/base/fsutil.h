#pragma once
// File helpers with Go-style error texts ("open x: no such file or directory").

#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace kw {

// The system's text for an errno value, worded as Go prints it ("no such file or directory").
std::string errno_text(int err);

// Whole file contents. `not_found` (when given) says whether it failed for a missing file.
Result<std::string> read_file(const std::string& path, bool* not_found = nullptr);

// Replaces the file through a temporary file in the same folder, flushed to disk and
// renamed over it, so readers and crashes see the old content or the new, never a mix.
// A new file gets `mode`; an existing one keeps its mode unless `force_mode` is set.
Status write_file_atomic(const std::string& path, const std::string& content, mode_t mode, bool force_mode = false);

}  // namespace kw
