#pragma once
// Inline code completion: the prompt pieces shared by the fill-in-the-middle and the
// instruction forms, and the clean-up of what a model answers.

#include <string>
#include <string_view>

namespace kw::dispatch {

inline constexpr const char* kCompletionInstruction = "\n\nComplete the following code. Output ONLY the completion:\n\n";
inline constexpr const char* kSuffixMarker = "\n\n<!-- suffix follows -->\n";

// Drops a code fence around the answer and the white space at its ends.
std::string CleanCompletion(std::string_view text);

// At most 4 bytes per token: cut at the last line end within the limit when that keeps more
// than half of it, else at the limit itself. max_tokens <= 0 keeps everything.
std::string truncateCompletion(std::string text, int max_tokens);

}  // namespace kw::dispatch
