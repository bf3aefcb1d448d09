#pragma once
// The result of one model call, from a node, a remote provider or the pool.

#include <functional>
#include <string>
#include <vector>

#include "base/json_out.h"
#include "dispatch/chat_call.h"

namespace kw::dispatch {

struct InvokeResult {
    std::string Content;
    std::string Reasoning;
    std::string NodeID;  // the node that answered; a remote provider's name
    std::string Model;
    double DurationMs = 0;  // whole milliseconds on the node that answered
    bool Cached = false;
    std::string Provider;  // lmstudio, airllm or a remote provider's name; empty for Ollama-style nodes
    int PromptTokens = 0;
    int CompletionTokens = 0;
    // Calls of offered tools (structured chats only), and why the model stopped: "stop",
    // "length" or "tool_calls"; empty when the server did not say.
    std::vector<ToolCall> ToolCalls;
    std::string FinishReason;
};

json::Value to_json(const InvokeResult& r);

// Receives each piece of a streamed answer as it arrives.
using ChunkFn = std::function<void(const std::string& piece)>;

}  // namespace kw::dispatch
