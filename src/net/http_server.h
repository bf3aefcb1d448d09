#pragma once
// HTTP/1.1 server: one thread per connection with blocking I/O, so handlers may block on
// model calls for minutes, stream with flush(), or take the connection over. Reads wait
// with deadlines, writes give up when the client stops reading, and a monitor cancels a
// request's context as soon as its client hangs up. The number of connections is capped;
// an exception from a handler ends its connection, never the process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http.h"

namespace kw::net {

// What a look at a request's headers decided, before any of its body was read.
struct HeaderVerdict {
    // The look answered the request itself (a refusal): its body is never read, and the
    // connection closes after the answer.
    bool answered = false;
    // Body bytes the request may carry; a longer body is answered 413 without being read.
    uint64_t max_body = 0;
};
using HeaderGate = std::function<HeaderVerdict(Request&, ResponseWriter&)>;

struct ServerOptions {
    // Request line and headers must be complete this long after the request began.
    Clock::duration read_header_timeout = std::chrono::seconds(10);
    // The whole request, body included, must have arrived this long after it began.
    Clock::duration read_timeout = std::chrono::seconds(30);
    // A kept-alive connection may wait this long for its next request.
    Clock::duration idle_timeout = std::chrono::seconds(60);
    // A write to a client that makes no progress for this long drops the connection, so a
    // client that stops reading cannot hold its thread.
    Clock::duration write_timeout = std::chrono::seconds(60);
    size_t max_header_bytes = 1 << 20;
    uint64_t max_body_bytes = 256ull << 20;
    // Connections served at once (each has a thread); more are answered 503 and closed.
    int max_connections = 4096;
    // Connections one client address may hold at once, so that one client cannot take
    // every slot; 0: no limit of its own.
    int max_connections_per_client = 0;
    // Sees every request once its headers have arrived (the body is still unread). Without
    // one, every request may carry max_body_bytes.
    HeaderGate header_gate;
};

// Message of the outcome of serving after Shutdown, as Go's http.ErrServerClosed.
inline constexpr const char* kServerClosed = "http: Server closed";

class HttpServer {
public:
    // `addr` is ":8080" (all interfaces), "127.0.0.1:0" (any free port), "[::1]:80", ...
    HttpServer(std::string addr, Handler handler, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens. Errors read like Go's: "listen tcp :8080: bind: address already in use".
    Status listen();
    // The bound port, after listen().
    int port() const;
    // Whether listen() has bound the socket.
    bool listening() const;
    const std::string& addr() const { return addr_; }

    // Accepts and serves until Shutdown; returns an error with kServerClosed then.
    // Calls listen() first when that has not happened.
    Status serve();

    // Stops accepting, closes idle connections and waits for active requests until `ctx`
    // ends; then cancels the requests still running and returns the context's error.
    Status shutdown(const Ctx& ctx);

    struct Impl;

private:
    std::string addr_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kw::net
