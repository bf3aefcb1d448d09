#pragma once
// How much text a model takes and how hard a prompt is.

#include <string>

namespace kw::dispatch {

// Context size in tokens assumed for a model name.
int ContextWindow(const std::string& model);
// Tokens kept free for the answer: a quarter of the window, between 512 and 8192.
int answer_reserve(int window);
// "easy" or "hard": long prompts, several questions, code and analysis words are hard.
std::string classifyDifficulty(const std::string& prompt);
// The prompt cut to fit the model's window (head and tail kept, a marker between them).
std::string clampPromptToModel(const std::string& prompt, const std::string& model);

}  // namespace kw::dispatch
