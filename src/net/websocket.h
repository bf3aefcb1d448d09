#pragma once
// WebSocket connections without Beast in sight: the server side taken over from an HTTP
// exchange (browser terminals), and a small client for talking to such endpoints the way
// a browser does.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "net/headers.h"
#include "net/http.h"

namespace kw::net {

struct WebSocketMessage {
    bool binary = false;
    std::string data;
};

// The rule browsers rely on when they send Origin: a request that names an origin is
// accepted only when that origin's host is the request's own Host. No Origin header
// (a non-browser client) is accepted.
Status CheckSameOrigin(const Request& r);

// The server end of an upgraded connection. Reads happen on one thread; writes and close
// may come from any thread. interrupt() ends a blocked read from elsewhere.
//
// Incoming frames are held to the protocol: a peer that breaks it is sent a close frame
// with the status that names the fault (1002 malformed framing or close frame, 1007 text
// that is not UTF-8, 1009 a frame or message over 16 MiB) and is read no further.
class WebSocketConn {
public:
    WebSocketConn(std::unique_ptr<HijackedConn> conn, std::string buffered);
    ~WebSocketConn();
    WebSocketConn(const WebSocketConn&) = delete;
    WebSocketConn& operator=(const WebSocketConn&) = delete;

    // The next complete text or binary message. Pings are answered and a close from the
    // peer is echoed on the way. Fails once the peer closed, the connection broke or the
    // connection was interrupted.
    Result<WebSocketMessage> read_message();
    Status write_text(std::string_view data);
    // As write_text, but given up at `deadline`: a peer that has not taken the frame by then
    // does not hold the caller. A frame cut off half-way cannot be continued, so the
    // connection is then dropped.
    Status write_text(std::string_view data, Clock::time_point deadline);
    // Lowers the size limit of incoming messages (16 MiB unless set); before the first read.
    void set_read_limit(size_t bytes) { max_message_ = bytes; }
    // Sends a close frame (once), waits up to a second for the peer's answer (a concurrent
    // read_message() may be the one that receives it), then shuts the connection down.
    Status close(int code, std::string_view reason);
    // Makes the current and every later read_message() fail. Safe from any thread.
    void interrupt();
    // Drops the connection under any blocked read or write, without a close frame.
    void abort();

private:
    // The read side; each is called with rmu_ held.
    bool fill(size_t n, const Clock::time_point* deadline);
    void reply_close(int code, std::string_view reason);
    Result<WebSocketMessage> fail_read(int code, const char* why);
    Result<WebSocketMessage> on_peer_close(const std::string& payload);
    void await_peer_close(Clock::time_point deadline);
    // The write side; each is called with wmu_ held.
    Status write_frame(int opcode, std::string_view payload);
    Status send_close_locked(int code, std::string_view reason);

    std::unique_ptr<HijackedConn> conn_;
    int fd_;
    int wake_fd_;
    // Timed, so close() from another thread never waits on a stuck reader or writer for long.
    std::timed_mutex rmu_;  // the read side: rbuf_, rpos_, close_received_
    std::string rbuf_;
    size_t rpos_ = 0;
    bool close_received_ = false;
    size_t max_message_;
    std::timed_mutex wmu_;  // one frame at a time on the wire; close_sent_
    bool close_sent_ = false;
};

// Validates the upgrade request, takes the connection over and answers 101. On a refusal
// nothing has been written and the error text is meant for a 400 answer by the caller.
Result<std::unique_ptr<WebSocketConn>> AcceptWebSocket(Request& r, ResponseWriter& w);

// A client connection, as a browser would open it. Every call is bounded by its timeout.
class WebSocketClient {
public:
    struct Refusal {
        int status = 0;
        std::string body;
    };

    // Connects to host:port and upgrades `target`, sending `extra` headers (Origin, ...).
    // When the server answers with something other than 101, `refusal` gets that answer.
    static Result<std::unique_ptr<WebSocketClient>> Dial(const std::string& host, int port, const std::string& target,
                                                         const Headers& extra, Clock::duration timeout,
                                                         Refusal* refusal = nullptr);
    ~WebSocketClient();

    // The next message. After the server's close frame this fails with "closed" and
    // close_code()/close_reason() tell what the server sent.
    Result<WebSocketMessage> read(Clock::duration timeout);
    Status write_text(std::string_view data, Clock::duration timeout);
    Status write_binary(std::string_view data, Clock::duration timeout);
    Status close(int code, std::string_view reason, Clock::duration timeout);
    int close_code() const;
    std::string close_reason() const;

    struct Impl;

private:
    explicit WebSocketClient(std::unique_ptr<Impl> impl);
    Status write(std::string_view data, bool binary, Clock::duration timeout);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kw::net
