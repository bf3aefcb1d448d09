#pragma once
// Outbound HTTP on libcurl and, for plain http to nearby servers, on kept-alive connections
// of our own: pooled connections shared by every request of one client,
// cancellation through the caller's context (the transfer is aborted at once), overall
// time-outs, streamed bodies delivered line by line, proxies from the environment.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "net/destination.h"
#include "net/headers.h"

namespace kw::net {

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
};

// A POST carrying a JSON body.
ClientRequest json_post(std::string url, std::string body);

struct ClientResponse {
    int status = 0;
    Headers headers;
    std::string body;
};

struct ClientOptions {
    // Whole exchange, from connecting to the last body byte. Zero means no limit.
    Clock::duration timeout{0};
    Clock::duration tls_handshake_timeout = std::chrono::seconds(10);
    Clock::duration idle_conn_timeout = std::chrono::seconds(90);
    Clock::duration expect_continue_timeout = std::chrono::seconds(1);
    int max_idle_conns = 100;
    // Idle transfer engines kept for reuse, each holding the connections it last used.
    int max_idle_conns_per_host = 64;
    bool http2 = true;
    // Off for requests that must reach only the address they were given (key checks against
    // a user-typed URL): a redirect then comes back as the answer.
    bool follow_redirects = true;
    // Plain http to an IP address or localhost, with no proxy, travels on kept-alive
    // connections of our own instead of curl (see net/plain_http.h). Off sends everything
    // through curl.
    bool plain_connections = true;
    // When set, every connection is asked about before it opens, on the address it is about
    // to connect (so no second lookup can land elsewhere), and everything goes through curl.
    // Proxies come from the environment as usual, but for every host (no_proxy is not
    // read): the request then goes to the proxy, and the host is judged by its text.
    DestinationCheck check_destination = nullptr;
};

// Size of the line buffer of a streamed body: a line and its '\n' must fit, as with Go's
// bufio.Scanner, so the longest line is one byte shorter.
inline constexpr size_t kMaxStreamLine = 1 << 20;

class HttpClient {
public:
    explicit HttpClient(ClientOptions options = {});
    ~HttpClient();

    // Sends the request and reads the whole answer. Any status is a response; errors
    // are transport failures, time-outs and cancellation, worded the way Go's client
    // words them: `Post "http://host/path": context canceled`.
    Result<ClientResponse> send(const Ctx& ctx, const ClientRequest& req) const;

    // Sends the request; with status 200 the body is handed to `on_line` one line at a
    // time (without the line end) as it arrives, and `body` stays empty. Any other status
    // collects the whole body instead. `on_line` returning false ends the transfer early
    // without an error. A line of kMaxStreamLine bytes or more fails with
    // "bufio.Scanner: token too long".
    Result<ClientResponse> stream_lines(const Ctx& ctx, const ClientRequest& req,
                                        const std::function<bool(std::string_view)>& on_line) const;

    // Pass-through: `on_head` gets the status and headers once, before any body (for every
    // status), then `on_data` every piece of the body as it arrives; nothing is collected.
    // Either returning false ends the transfer early without an error.
    Result<ClientResponse> stream_body(const Ctx& ctx, const ClientRequest& req,
                                       const std::function<bool(const ClientResponse&)>& on_head,
                                       const std::function<bool(std::string_view)>& on_data) const;

    // A client sharing this one's connection pool but with a different overall time-out.
    HttpClient with_timeout(Clock::duration timeout) const;
    const ClientOptions& options() const { return options_; }

    struct Pool;

private:
    HttpClient(ClientOptions options, std::shared_ptr<Pool> pool);
    ClientOptions options_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace kw::net
