/*
 * One function builds the error body and sends it; the other two only choose its arguments. A
 * failed model call is first mapped by its status, so a peer's 413 leaves as 400 and its 503 as
 * 502. Whether the retry header is added depends on the status that leaves, not on the one that
 * came in.
 */
#include "api/openai_error.h"

#include "api/server.h"
#include "base/json_out.h"

namespace kw::api {

namespace {

json::Value text_or_null(std::string_view s) { return s.empty() ? json::Value(nullptr) : json::Value(std::string(s)); }

bool retryable(int status) { return status >= 500 || status == 408 || status == 409 || status == 429; }

}  // namespace

void write_openai_error(net::ResponseWriter& w, int status, std::string_view message, std::string_view type,
                        std::string_view code, std::string_view param) {
    json::Value err = json::Value::object();
    err["message"] = std::string(message);
    err["type"] = std::string(type);
    err["param"] = text_or_null(param);
    err["code"] = text_or_null(code);
    json::Value body = json::Value::object();
    body["error"] = std::move(err);
    // A length set earlier for some other body would not match this one.
    w.header().del("Content-Length");
    if (!retryable(status)) w.header().set("x-should-retry", "false");
    writeJSON(w, status, body);
}

void write_invalid_request(net::ResponseWriter& w, std::string_view message, std::string_view param) {
    write_openai_error(w, 400, message, "invalid_request_error", "", param);
}

void write_openai_failure(net::ResponseWriter& w, const Error& error) {
    const std::string& message = error.message();
    switch (error.status()) {
        case 404:
            return write_openai_error(w, 404, message, "invalid_request_error", "model_not_found");
        case 400:
        case 413:
        case 422:
            return write_openai_error(w, 400, message, "invalid_request_error", "");
        case 429:
            return write_openai_error(w, 429, message, "rate_limit_error", "rate_limit_exceeded");
        case 401:
        case 403:
            // The 502 sent below counts as retryable in write_openai_error, which then adds no
            // header, so it is set here, before that call sends the answer.
            w.header().set("x-should-retry", "false");
            return write_openai_error(w, 502, message, "server_error", "upstream_auth_failed");
        default:
            return write_openai_error(w, 502, message, "server_error", "");
    }
}

}  // namespace kw::api
