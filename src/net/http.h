#pragma once
// The server side's view of one HTTP exchange: the request, the response writer that
// handlers answer through, and the handler type. Nothing here depends on Beast.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "net/headers.h"

namespace kw::net {

struct Request {
    std::string method;
    std::string target;     // as sent: path and query
    std::string path;       // decoded path, without the query
    std::string raw_path;   // the path as sent, still escaped
    std::string raw_query;  // after '?', still escaped
    Headers headers;
    std::string host;       // the Host header
    std::string remote_addr;
    std::string body;
    int64_t content_length = -1;  // declared body length; -1 when none was declared
    // Cancelled when the client's connection closes, and when shutdown gives up waiting.
    Ctx ctx = Ctx::background();
    std::map<std::string, std::string> path_params;

    // Text of a `{name}` segment of the matched route.
    std::string path_value(const std::string& name) const;
    // First value of a query parameter, decoded; empty when absent.
    std::string query(std::string_view name) const;
    bool has_query(std::string_view name) const;
};

// A connection taken over from the server (for WebSocket upgrades). The server no longer
// reads from or writes to it; the owner closes it by destroying this object.
class HijackedConn {
public:
    virtual ~HijackedConn() = default;
    virtual int native_handle() const = 0;
    // Bytes the server had already read past the end of the request.
    virtual std::string take_buffered() = 0;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    // Sends the status line and headers on the first call; later calls are ignored.
    virtual void write_header(int status) = 0;
    // Writes part of the body (the header goes first with status 200 when not yet sent).
    // Returns the number of bytes accepted; fewer than asked means the client is gone.
    virtual size_t write(std::string_view data) = 0;
    // Pushes everything written so far to the client. False when the writer cannot flush.
    virtual bool flush() = 0;
    virtual Result<std::unique_ptr<HijackedConn>> hijack() = 0;
    // Ends the exchange by dropping the connection, so the client sees a broken answer
    // instead of a complete one (a proxied stream whose source failed).
    virtual void abort() = 0;
    // The writer this one wraps, or null for the connection's own writer.
    virtual ResponseWriter* unwrap() { return nullptr; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

inline constexpr const char* kHijackUnsupported = "underlying ResponseWriter does not support hijacking";

// Splits r.target into raw_path, raw_query and the decoded path. False when the path is not
// one a route can match: empty, not starting with '/', or with a broken escape.
bool split_target(Request& r);

// Plain-text error answer: status, text/plain, nosniff, message and a line end.
void reply_error(ResponseWriter& w, std::string_view message, int status);
// Permanent-or-temporary redirect with the standard short HTML body for GET.
void reply_redirect(Request& r, ResponseWriter& w, const std::string& location, int status);
std::string_view status_text(int status);

// Percent-decoding of a path or query component; false on a malformed escape.
bool url_unescape(std::string_view in, std::string* out, bool plus_is_space);
// Form encoding of a query component, as Go's url.QueryEscape ("a b&c" -> "a+b%26c").
std::string query_escape(std::string_view s);
// One path segment, as Go's url.PathEscape ("a/b c" -> "a%2Fb%20c").
std::string path_escape(std::string_view s);
// First value of `name` in a raw (still escaped) query, decoded; empty when absent.
std::string query_value(std::string_view raw_query, std::string_view name);

}  // namespace kw::net
