#pragma once
// The OpenAI-compatible chat records and the helpers shared by the plain and the streamed
// chat answers.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_out.h"
#include "dispatch/invoke_result.h"

namespace kw::api {

struct ChatMessage {
    std::string role;
    std::string content;
    std::string reasoning_content;
};

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::string chain;
    std::string provider;
    bool stream = false;
    std::string client_id;
};

// Decodes a request body; errors carry the JSON decoder's wording.
Result<ChatRequest> decode_chat_request(const std::string& body);

// The content of the last non-blank user message, else `fallback`.
std::string lastUserMessage(const std::vector<ChatMessage>& messages, const std::string& fallback);

// The conversation as one prompt: "role: content\n" per message.
std::string join_messages(const std::vector<ChatMessage>& messages);

// The answer record as JSON text (with the trailing line end): id, object, created, model,
// the single choice, zero usage, `served_by` when given, and `grounded` as given.
std::string buildResponse(const std::string& task_id, const std::string& model, const std::string& content,
                          const std::string& reasoning, bool grounded, const json::Value* served_by = nullptr);

// "provider" or "provider:node".
std::string worker_label(const dispatch::InvokeResult& r);

// Seconds since 1970-01-01 UTC.
int64_t unix_seconds();

}  // namespace kw::api
