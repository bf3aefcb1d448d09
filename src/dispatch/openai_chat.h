#pragma once
// A structured chat sent to an OpenAI-compatible server as the client gave it (messages,
// tools, tool choice, parameters), plain or streamed, for OpenAI-style nodes and remote
// providers alike; and the reading of its answers into text, reasoning and tool calls.

#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "dispatch/answer_builder.h"
#include "dispatch/chat_call.h"
#include "dispatch/invoke_result.h"
#include "net/http_client.h"

namespace kw::dispatch {

std::string openai_chat_body(const ChatCall& call, const std::string& model, bool stream);

Status read_openai_chat(std::string_view body, AnswerBuilder& out);
// One line of a streamed answer; false at "[DONE]". A chunk holding an `error` object
// fails with its message.
Result<bool> read_openai_chat_line(std::string_view line, AnswerBuilder& out);

// As invokeChatHTTP and invokeChatHTTPStream (chat_http.h), for a structured call.
Result<InvokeResult> invokeChatCallHTTP(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                                        const std::string& authorization, const std::string& model,
                                        const ChatCall& call, Clock::time_point start, const std::string& node_id,
                                        const std::string& label);
Result<InvokeResult> invokeChatCallHTTPStream(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                                              const std::string& authorization, const std::string& model,
                                              const ChatCall& call, const DeltaFn& on_delta, Clock::time_point start,
                                              const std::string& node_id, const std::string& label);

// "<label> returned <status>: <body>", carrying the status.
Error returned_error(const std::string& label, int status, const std::string& body);

}  // namespace kw::dispatch
