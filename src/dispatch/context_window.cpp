#include "dispatch/context_window.h"

#include <algorithm>
#include <cctype>

#include "base/gotext.h"
#include "base/log.h"
#include "base/strings.h"

namespace kw::dispatch {

namespace {

bool holds_any(const std::string& s, std::initializer_list<const char*> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return s.find(p) != std::string::npos; });
}

// Moves a cut back to the start of the UTF-8 character it falls in.
size_t char_start(const std::string& s, size_t i) {
    while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

const std::string kTruncationMarker = "\n\n[… earlier context truncated to fit this model's context window …]\n\n";

}  // namespace

int ContextWindow(const std::string& model) {
    std::string m = to_lower(trim_space(model));
    if (m.empty()) return 8192;
    if (m.find("nemotron") != std::string::npos && m.find("ultra") != std::string::npos) return 262144;
    if (holds_any(m, {"nemotron", "llama-3.1", "llama3.1", "llama-3.2", "llama3.2", "llama-3.3", "llama3.3", "llama-4"}))
        return 131072;
    if (holds_any(m, {"llama4"})) return 131072;
    if (holds_any(m, {"llama-3", "llama3"})) return 8192;
    if (holds_any(m, {"deepseek"})) return 65536;
    if (holds_any(m, {"qwen2.5", "qwen-2.5", "qwen3"})) return 131072;
    if (holds_any(m, {"qwen", "mixtral", "mistral"})) return 32768;
    if (holds_any(m, {"gpt-4o", "gpt-4.1", "gpt-4-turbo"})) return 128000;
    if (holds_any(m, {"claude"})) return 200000;
    if (holds_any(m, {"gemma"})) return 8192;
    if (holds_any(m, {"phi"})) return 16384;
    return 32768;
}

int answer_reserve(int window) { return std::clamp(window / 4, 512, 8192); }

std::string classifyDifficulty(const std::string& prompt) {
    std::string p = to_lower(trim_space(prompt));
    if (p.empty()) return "easy";
    if (p.size() > 160 || std::count(p.begin(), p.end(), '?') > 1) return "hard";
    static const char* const kHard[] = {
        "```",     "def ",     "func ",        "class ",   "```go",      "```py",   "```js",
        "debug",   "refactor", "architect",    "design",   "optimize",   "explain in detail",
        "why does", "why is",  "how does",     "step by step", "step-by-step", "analyze", "prove",
        "algorithm", "compare", "trade-off",   "tradeoff", "write a",    "implement", "generate a",
    };
    for (const char* h : kHard)
        if (p.find(h) != std::string::npos) return "hard";
    return "easy";
}

std::string clampPromptToModel(const std::string& prompt, const std::string& model) {
    const int window = ContextWindow(model);
    const size_t budget = static_cast<size_t>(window - answer_reserve(window)) * 4;
    if (prompt.size() <= budget) return prompt;
    const size_t room = budget - kTruncationMarker.size();
    size_t head = char_start(prompt, room * 55 / 100);
    size_t tail_start = char_start(prompt, prompt.size() - (room - room * 55 / 100));
    std::string out = prompt.substr(0, head) + kTruncationMarker + prompt.substr(tail_start);
    log::printf("dispatch: clamped prompt for model {} from ~{} to ~{} tokens (window={})", quote(model),
                prompt.size() / 4, out.size() / 4, window);
    return out;
}

}  // namespace kw::dispatch
