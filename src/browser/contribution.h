#pragma once
// What browser nodes add to a chat answer: the keyword task they run on the user's prompt,
// the record made of each answer, and the preamble that puts their keywords before the
// text sent to the model.

#include <string>
#include <vector>

#include "base/json_out.h"

namespace kw::browser {

struct Contribution {
    std::string node_id;
    std::string summary;
    std::vector<std::string> keywords;  // omitted from JSON when empty
    std::vector<std::string> clauses;   // omitted from JSON when empty

    json::Value to_json() const;
};

// Who served a chat answer when browser nodes contributed to it.
struct ServedBy {
    std::string primary;
    std::vector<std::string> contributors;
    std::vector<Contribution> contributions;  // omitted from JSON when empty

    json::Value to_json() const;
};

// The body of a JavaScript function that analyses `prompt` (embedded as a string literal)
// and returns the JSON text of {summary, keywords, clauses}.
std::string BuildMicrotaskCode(const std::string& prompt);

// A node's answer as a contribution: its JSON when it is the keyword task's shape, else the
// trimmed text as the summary.
Contribution NormalizeContribution(const std::string& node_id, const std::string& result);

// `text` led by the distinct keywords of all contributions, in first-seen order; unchanged
// when there are none.
std::string injectBrowserKeywords(const std::string& text, const std::vector<Contribution>& contributions);

}  // namespace kw::browser
