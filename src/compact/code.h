#pragma once
// Small text routines shared by code completion and the agent: the completion engine's
// system text, the lines kept around the cursor, and the agent's tool outputs cut to a
// token budget.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::compact {

inline constexpr int kDefaultContextLines = 25;
inline constexpr int kDefaultScratchBudget = 2048;

// The completion engine's instructions, then "Language: ..." and "File: ..." lines for
// whatever is given.
std::string BuildCodeSystemPrompt(const std::string& language, const std::string& path);

// The last n lines before the cursor and the first n after it (n <= 0: 25).
std::pair<std::string, std::string> TruncateLines(std::string_view before, std::string_view after, int n);

// The newest outputs that fit the budget (below 1: 2048 tokens), newest first and
// separated by "\n---\n", with a marker when older ones were left out. The newest output
// is always kept whole, however large.
std::string CompactAgentScratch(const std::vector<std::string>& outputs, int budget);

}  // namespace kw::compact
