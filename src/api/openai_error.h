#pragma once
// Failures on the OpenAI-compatible routes in the shape OpenAI's clients read:
// {"error":{"message","type","param","code"}} as JSON, with a status those clients act on
// rightly — permanent failures (a bad request, a model nothing here offers) are marked so
// that no client retries them.

#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace kw::api {

// Writes the error object. An empty `code` or `param` is written as null. Statuses below
// 500 other than 408, 409 and 429 also carry "x-should-retry: false".
void write_openai_error(net::ResponseWriter& w, int status, std::string_view message, std::string_view type,
                        std::string_view code, std::string_view param = {});

// 400 invalid_request_error: the request itself is wrong.
void write_invalid_request(net::ResponseWriter& w, std::string_view message, std::string_view param = {});

// A failed model call, by the status it carries: 404 (nothing offers the model, nothing
// can serve) is model_not_found; a peer's 400 or 422 is the client's invalid request; 429
// is passed on; a peer refusing our key is a server error that retrying does not mend;
// anything else is a 502 server_error.
void write_openai_failure(net::ResponseWriter& w, const Error& error);

}  // namespace kw::api
