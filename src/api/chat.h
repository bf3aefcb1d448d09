#pragma once
// The OpenAI-compatible chat records and the helpers shared by the plain and the streamed
// chat answers.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_out.h"
#include "dispatch/chat_call.h"
#include "dispatch/invoke_result.h"

namespace kw::api {

struct ChatMessage {
    std::string role;
    std::string content;  // the text; of a list of parts, the text parts joined
    std::string reasoning_content;
};

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::string chain;
    std::string provider;
    bool stream = false;
    std::string client_id;
    // The same conversation in OpenAI's form, with the tools, tool choice and parameters.
    dispatch::ChatCall call;
    // Set when the request carries more than text (tools, tool calls or results, images,
    // parameters): the model server then gets messages instead of one prompt.
    bool structured = false;
    bool include_usage = false;  // stream_options.include_usage
};

// Decodes a request body; errors carry the JSON decoder's wording, and refusals of what
// cannot be served (an unknown tool choice, n above 1) carry status 400.
Result<ChatRequest> decode_chat_request(const std::string& body);

// Puts a system message before all others, in both forms of the conversation.
void add_system_message(ChatRequest& req, const std::string& text);

// What a chat request is answered with, whichever way it was made.
struct ChatAnswer {
    std::string content;
    std::string reasoning;
    std::vector<dispatch::ToolCall> tool_calls;
    std::string finish_reason = "stop";
    int prompt_tokens = 0;
    int completion_tokens = 0;
};
ChatAnswer answer_of(const dispatch::InvokeResult& r);

// The content of the last non-blank user message, else `fallback`.
std::string lastUserMessage(const std::vector<ChatMessage>& messages, const std::string& fallback);

// The conversation as one prompt: "role: content\n" per message.
std::string join_messages(const std::vector<ChatMessage>& messages);

// The answer record as JSON text (with the trailing line end): id, object, created, model,
// the single choice with its finish reason, usage, `served_by` when given, and `grounded`
// as given.
std::string buildResponse(const std::string& task_id, const std::string& model, const ChatAnswer& answer,
                          bool grounded, const json::Value* served_by = nullptr);

// A tool call in OpenAI's form: id, type, function with name and arguments.
json::Value tool_call_json(const dispatch::ToolCall& call);

// A structured answer kept in the cache as JSON text, and read back.
std::string encode_cached_answer(const ChatAnswer& a);
ChatAnswer decode_cached_answer(const std::string& text);

// "provider" or "provider:node".
std::string worker_label(const dispatch::InvokeResult& r);

// Seconds since 1970-01-01 UTC.
int64_t unix_seconds();

}  // namespace kw::api
