#pragma once
// A structured chat in the dialect of Ollama's POST /api/chat: messages with images and
// tool calls whose arguments are JSON objects, tools, `options` for the sampling
// parameters and `format` for JSON answers; and the reading of its answers, whole or
// streamed one JSON object a line.

#include <string>
#include <string_view>

#include "base/error.h"
#include "dispatch/answer_builder.h"
#include "dispatch/chat_call.h"

namespace kw::dispatch {

// The request body. Fails with status 400 on what Ollama cannot take: an image given by an
// address instead of inline data, or tool call arguments that are not a JSON object.
Result<std::string> ollama_chat_body(const ChatCall& call, const std::string& model, bool stream);

// A whole answer into `out`.
Status read_ollama_chat(std::string_view body, AnswerBuilder& out);

// One line of a streamed answer; false once the answer is done. Lines that do not decode
// are skipped.
Result<bool> read_ollama_chat_line(std::string_view line, AnswerBuilder& out);

}  // namespace kw::dispatch
