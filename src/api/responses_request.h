#pragma once
// OpenAI's Responses API request read into the chat completions form the chat pipeline
// serves: `input` items (messages, function calls and their outputs) become messages,
// `instructions` the first system message, flat function tools the chat form's tools,
// `max_output_tokens` and `text.format` the chat parameters.

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kw::api {

struct ResponsesInput {
    std::string chat_body;    // a chat completions request body
    nlohmann::json echo;      // fields a response repeats: instructions, tools, tool_choice, ...
};

// Fails with the reason for a request the chat form cannot express (state kept between
// responses, tools other than functions, items that refer to stored ones).
Result<ResponsesInput> read_responses_request(const std::string& body);

}  // namespace kw::api
