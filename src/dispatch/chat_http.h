#pragma once
// The OpenAI-compatible chat call, plain and streamed, shared by OpenAI-style nodes and
// remote providers.

#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "dispatch/invoke_result.h"
#include "net/http_client.h"

namespace kw::dispatch {

// POSTs one user message to `base`/chat/completions. `authorization` is the whole header
// value ("Bearer <key>") or empty. `label` names the provider in errors and the result.
// Only `ctx` bounds the call: the client's own overall time-out is not applied.
Result<InvokeResult> invokeChatHTTP(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                                    const std::string& authorization, const std::string& model,
                                    const std::string& prompt, Clock::time_point start, const std::string& node_id,
                                    const std::string& label);

// The same with `stream` true; each content piece goes to `on_chunk` as it arrives.
Result<InvokeResult> invokeChatHTTPStream(const Ctx& ctx, const net::HttpClient& client, const std::string& base,
                                          const std::string& authorization, const std::string& model,
                                          const std::string& prompt, const ChunkFn& on_chunk, Clock::time_point start,
                                          const std::string& node_id, const std::string& label);

}  // namespace kw::dispatch
