#pragma once
// A structured chat request in the form of OpenAI's chat API — messages with roles, tool
// calls and content parts, the tools offered, the tool choice and the sampling parameters —
// and the pieces a streamed structured answer arrives in. Model servers get it in their own
// dialect: Ollama's /api/chat, or OpenAI-compatible chat completions as given.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kw::dispatch {

// One call of a tool the request offered; `arguments` is JSON text as the model wrote it.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

struct ChatCall {
    // OpenAI-form messages, checked by whoever built the call: `role`, `content` (text, an
    // array of parts, or null), assistant `tool_calls`, tool `tool_call_id`.
    nlohmann::json messages = nlohmann::json::array();
    nlohmann::json tools;        // OpenAI-form tool list; null when none is offered
    nlohmann::json tool_choice;  // "none", "auto", "required" or a named function; null when absent
    // Sampling and format parameters under their OpenAI names (max_tokens,
    // max_completion_tokens, temperature, top_p, stop, seed, presence_penalty,
    // frequency_penalty, response_format); only those the client gave.
    nlohmann::json params = nlohmann::json::object();

    // The messages' text, for choosing a side by difficulty.
    std::string text() const;
};

// A piece of a streamed answer: text, reasoning, or a fragment of a tool call. The first
// fragment of a call carries its id and name; later ones add to its arguments.
struct ChatDelta {
    std::string content;
    std::string reasoning;
    int tool_index = -1;  // -1: no tool call fragment
    std::string tool_id;
    std::string tool_name;
    std::string tool_arguments;
};
using DeltaFn = std::function<void(const ChatDelta&)>;

// A model answer may not grow past these: it is outside input.
inline constexpr size_t kMaxToolCalls = 128;
inline constexpr size_t kMaxToolArgumentBytes = 4 << 20;
inline constexpr size_t kMaxAnswerBytes = 64 << 20;

// "call_" and 24 random hexadecimal digits, for calls a server gave no id.
std::string new_tool_call_id();

}  // namespace kw::dispatch
