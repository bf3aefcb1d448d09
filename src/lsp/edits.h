#pragma once
// Applying the server's text edits to a text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/types.h"

namespace kw::lsp {

// The byte offset of a 0-based line and UTF-16 character in `text`. Characters beyond the
// Basic Multilingual Plane count as two units; a character past the end of its line means
// the end of that line (before its line feed), as the protocol says; a line past the last
// means the end of the text.
size_t positionToByteOffset(std::string_view text, int line, int character);

// The text with every edit applied. All positions refer to the unchanged input; edits are
// applied from the highest start down so earlier offsets stay valid, and edits that start
// at the same place keep their listed order in the result.
std::string ApplyTextEdits(std::string text, const std::vector<TextEdit>& edits);

}  // namespace kw::lsp
