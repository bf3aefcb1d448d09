// Server side: RFC 6455 framing written out here rather than Beast's stream, because the
// terminal bridge reads on one thread while another writes, and Beast's synchronous stream
// answers pings and closes from inside read() without any lock against a concurrent write.
// Client side: Beast's asynchronous stream driven with a bound, one call at a time.
#include "net/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/fsutil.h"
#include "base/utf8.h"
#include "net/url.h"

namespace kw::net {

namespace {

constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxMessage = 16u << 20;  // bounds each frame and each whole message
constexpr size_t kCompactAt = 64 * 1024;
constexpr auto kCloseWait = std::chrono::seconds(1);

enum Opcode { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

bool known_opcode(int op) {
    return op == kCont || op == kText || op == kBinary || op == kClose || op == kPing || op == kPong;
}

// Status codes a peer may put in a close frame: the defined and registered ones, and the
// ranges for libraries and applications. 1004 is reserved; 1005, 1006 and 1015 stand for
// situations and must never be sent; the rest below 3000 is unassigned.
bool valid_close_code(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool has_token(const Headers& h, std::string_view name, std::string_view token) {
    for (const auto& v : h.values(name)) {
        size_t i = 0;
        while (i <= v.size()) {
            size_t comma = v.find(',', i);
            if (comma == std::string::npos) comma = v.size();
            std::string_view part(v.data() + i, comma - i);
            while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
            while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
            if (iequals(part, token)) return true;
            i = comma + 1;
        }
    }
    return false;
}

bool valid_key(const std::string& key) {
    // 16 bytes in base64: 22 digits and "==".
    if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
    for (size_t i = 0; i < 22; ++i) {
        char c = key[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
    }
    return true;
}

std::string accept_key(const std::string& key) {
    std::string in = key + kAcceptGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace

Status CheckSameOrigin(const Request& r) {
    std::string origin = r.headers.get("Origin");
    if (origin.empty()) return {};
    auto url = parse_url(origin);
    std::string host = url ? url->authority() : "";
    if (!host.empty() && iequals(host, r.host)) return {};
    if (host.empty()) return Error("request Origin " + quote(origin) + " is not a valid URL with a host");
    return Error("request Origin " + quote(origin) + " is not authorized for Host " + quote(r.host));
}

Result<std::unique_ptr<WebSocketConn>> AcceptWebSocket(Request& r, ResponseWriter& w) {
    if (!has_token(r.headers, "Connection", "upgrade"))
        return Error("WebSocket protocol violation: Connection header " + quote(r.headers.get("Connection")) +
                     " does not contain Upgrade");
    if (!has_token(r.headers, "Upgrade", "websocket"))
        return Error("WebSocket protocol violation: Upgrade header " + quote(r.headers.get("Upgrade")) +
                     " does not contain websocket");
    if (r.method != "GET")
        return Error("WebSocket protocol violation: handshake request method is not GET but " + quote(r.method));
    if (r.headers.get("Sec-WebSocket-Version") != "13")
        return Error("unsupported WebSocket protocol version (only 13 is supported): " +
                     quote(r.headers.get("Sec-WebSocket-Version")));
    std::string key = r.headers.get("Sec-WebSocket-Key");
    if (!valid_key(key)) return Error("WebSocket protocol violation: invalid Sec-WebSocket-Key " + quote(key));
    if (auto st = CheckSameOrigin(r); !st) return st.error();

    auto hj = w.hijack();
    if (!hj) return hj.error();
    std::unique_ptr<HijackedConn> conn = std::move(hj.value());
    std::string buffered = conn->take_buffered();

    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& [name, value] : w.header().fields()) {
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
        head += name + ": " + value + "\r\n";
    }
    head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
    if (send_all(conn->native_handle(), head) != 0) return Error("failed to write handshake response");
    return std::make_unique<WebSocketConn>(std::move(conn), std::move(buffered));
}

WebSocketConn::WebSocketConn(std::unique_ptr<HijackedConn> conn, std::string buffered)
    : conn_(std::move(conn)),
      fd_(conn_->native_handle()),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      rbuf_(std::move(buffered)),
      max_message_(kMaxMessage) {}

WebSocketConn::~WebSocketConn() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // conn_ closes the socket.
}

void WebSocketConn::interrupt() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void WebSocketConn::abort() {
    interrupt();
    ::shutdown(fd_, SHUT_RDWR);
}

// Makes n unread bytes available in rbuf_. False on end of stream or error, and then on a
// wake-up (without a deadline) or when the deadline passes (with one).
bool WebSocketConn::fill(size_t n, const Clock::time_point* deadline) {
    // Consumed bytes are dropped now and then, so a long-lived connection that always has
    // part of a frame pending does not keep everything it ever received.
    if (rpos_ > 0 && (rpos_ == rbuf_.size() || rpos_ >= kCompactAt)) {
        rbuf_.erase(0, rpos_);
        rpos_ = 0;
    }
    const bool watch_wake = deadline == nullptr && wake_fd_ >= 0;
    while (rbuf_.size() - rpos_ < n) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            timeout = static_cast<int>(left);
        }
        int k = ::poll(fds, watch_wake ? 2 : 1, timeout);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (k == 0) continue;
        if (watch_wake && (fds[1].revents & POLLIN)) return false;
        char tmp[16384];
        ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        rbuf_.append(tmp, static_cast<size_t>(got));
    }
    return true;
}

// Answers the peer with a close frame from the reading thread. A writer stuck on a peer
// that stopped reading may hold the line; then the connection is cut instead.
void WebSocketConn::reply_close(int code, std::string_view reason) {
    std::unique_lock lock(wmu_, Clock::now() + kCloseWait);
    if (!lock.owns_lock()) return abort();
    (void)send_close_locked(code, reason);
}

// Fails the connection: the peer hears why, and nothing more is read from it.
Result<WebSocketMessage> WebSocketConn::fail_read(int code, const char* why) {
    reply_close(code, why);
    close_received_ = true;
    return Error(std::string("websocket: ") + why);
}

Result<WebSocketMessage> WebSocketConn::on_peer_close(const std::string& payload) {
    int code = 1005;  // the peer gave no status
    std::string reason;
    if (payload.size() == 1) return fail_read(1002, "invalid close frame payload");
    if (payload.size() >= 2) {
        code = (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
        reason = payload.substr(2);
        if (!valid_close_code(code)) return fail_read(1002, "invalid close code");
        Utf8Validator utf8;
        if (!utf8.feed(reason) || !utf8.complete()) return fail_read(1007, "invalid UTF-8 in close reason");
    }
    close_received_ = true;
    reply_close(code == 1005 ? 1000 : code, "");
    return Error("websocket: peer closed with status " + std::to_string(code) +
                 (reason.empty() ? "" : " and reason " + quote(reason)));
}

Result<WebSocketMessage> WebSocketConn::read_message() {
    std::lock_guard rlock(rmu_);
    WebSocketMessage msg;
    bool in_message = false;
    Utf8Validator utf8;  // a character may be split between two fragments
    for (;;) {
        if (close_received_) return Error("websocket: connection closed");
        if (!fill(2, nullptr)) return Error("EOF");
        auto b0 = static_cast<unsigned char>(rbuf_[rpos_]);
        auto b1 = static_cast<unsigned char>(rbuf_[rpos_ + 1]);
        const bool fin = b0 & 0x80;
        const int opcode = b0 & 0x0F;
        const bool control = opcode >= 8;
        uint64_t len = b1 & 0x7F;
        // Everything the first two bytes can tell is judged before waiting for more.
        if (b0 & 0x70) return fail_read(1002, "reserved bits set");
        if (!(b1 & 0x80)) return fail_read(1002, "unmasked client frame");
        if (!known_opcode(opcode)) return fail_read(1002, "unknown opcode");
        if (control && !fin) return fail_read(1002, "fragmented control frame");
        if (control && len > 125) return fail_read(1002, "control frame too long");
        if (opcode == kCont && !in_message) return fail_read(1002, "continuation without a message");
        if ((opcode == kText || opcode == kBinary) && in_message)
            return fail_read(1002, "new message inside a fragmented one");

        const size_t hdr = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + 4;
        if (!fill(hdr, nullptr)) return Error("EOF");
        if (len == 126) {
            len = (uint64_t(uint8_t(rbuf_[rpos_ + 2])) << 8) | uint8_t(rbuf_[rpos_ + 3]);
        } else if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(rbuf_[rpos_ + 2 + i]);
        }
        if (len > max_message_ || msg.data.size() + len > max_message_) return fail_read(1009, "message too big");
        if (!fill(hdr + len, nullptr)) return Error("EOF");
        const char* mask = rbuf_.data() + rpos_ + hdr - 4;
        std::string payload = rbuf_.substr(rpos_ + hdr, len);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
        rpos_ += hdr + len;

        if (opcode == kPing) {
            std::lock_guard lock(wmu_);
            if (!close_sent_) (void)write_frame(kPong, payload);
            continue;
        }
        if (opcode == kPong) continue;
        if (opcode == kClose) return on_peer_close(payload);
        if (opcode != kCont) {
            in_message = true;
            msg.binary = opcode == kBinary;
        }
        if (!msg.binary && !utf8.feed(payload)) return fail_read(1007, "invalid UTF-8 in text message");
        msg.data += payload;
        if (!fin) continue;
        if (!msg.binary && !utf8.complete()) return fail_read(1007, "invalid UTF-8 in text message");
        return msg;
    }
}

namespace {

std::string frame_of(int opcode, std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 10);
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xFF);
    }
    frame.append(payload);
    return frame;
}

// Sends what the socket takes until `deadline`; 0 when all went, else the error number
// (ETIMEDOUT at the deadline). `sent` tells how far it got.
int send_until(int fd, std::string_view data, Clock::time_point deadline, size_t& sent) {
    sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
    return 0;
}

}  // namespace

Status WebSocketConn::write_frame(int opcode, std::string_view payload) {
    if (int err = send_all(fd_, frame_of(opcode, payload)); err != 0)
        return Error("websocket: write failed: " + errno_text(err));
    return {};
}

Status WebSocketConn::write_text(std::string_view data, Clock::time_point deadline) {
    std::unique_lock lock(wmu_, deadline);
    if (!lock.owns_lock()) return Error("websocket: write timed out");
    if (close_sent_) return Error("websocket: connection closed");
    std::string frame = frame_of(kText, data);
    size_t sent = 0;
    int err = send_until(fd_, frame, deadline, sent);
    if (err == 0) return {};
    if (sent > 0) abort();
    return Error(err == ETIMEDOUT ? "websocket: write timed out" : "websocket: write failed: " + errno_text(err));
}

Status WebSocketConn::write_text(std::string_view data) {
    std::lock_guard lock(wmu_);
    if (close_sent_) return Error("websocket: connection closed");
    return write_frame(kText, data);
}

Status WebSocketConn::send_close_locked(int code, std::string_view reason) {
    if (close_sent_) return {};
    close_sent_ = true;
    std::string payload;
    payload += static_cast<char>((code >> 8) & 0xFF);
    payload += static_cast<char>(code & 0xFF);
    payload.append(reason.substr(0, 123));
    return write_frame(kClose, payload);
}

Status WebSocketConn::close(int code, std::string_view reason) {
    const auto deadline = Clock::now() + kCloseWait;
    Status st;
    {
        // A writer stuck on a peer that stopped reading holds the lock; cutting the
        // connection is the only way left to end it.
        std::unique_lock lock(wmu_, deadline);
        if (!lock.owns_lock()) {
            abort();
            return Error("websocket: close timed out");
        }
        if (close_sent_) return {};
        st = send_close_locked(code, reason);
    }
    if (st) {
        // Give the peer a moment to answer, so it sees an orderly close rather than a reset.
        // A read running on another thread receives that answer itself and then lets go.
        std::unique_lock rlock(rmu_, deadline);
        if (rlock.owns_lock()) await_peer_close(deadline);
    }
    ::shutdown(fd_, SHUT_RDWR);
    return st;
}

void WebSocketConn::await_peer_close(Clock::time_point deadline) {
    while (!close_received_) {
        if (!fill(2, &deadline)) return;
        auto b1 = static_cast<unsigned char>(rbuf_[rpos_ + 1]);
        uint64_t len = b1 & 0x7F;
        if (len == 127) return;  // nobody answers a close with a huge frame
        size_t hdr = 2 + (len == 126 ? 2 : 0) + ((b1 & 0x80) ? 4 : 0);
        if (!fill(hdr, &deadline)) return;
        if (len == 126) len = (uint64_t(uint8_t(rbuf_[rpos_ + 2])) << 8) | uint8_t(rbuf_[rpos_ + 3]);
        if (!fill(hdr + len, &deadline)) return;
        if ((rbuf_[rpos_] & 0x0F) == kClose) close_received_ = true;
        rpos_ += hdr + len;
    }
}

// ---- client ----

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;

struct WebSocketClient::Impl {
    asio::io_context ioc;
    bws::stream<tcp::socket> ws{ioc};
    beast::flat_buffer buf;

    // Runs one asynchronous operation to completion or until the bound, then cancels it.
    template <typename Start>
    boost::system::error_code run(Clock::duration timeout, Start start) {
        bool done = false;
        boost::system::error_code ec;
        ioc.restart();
        start([&](boost::system::error_code e, auto&&...) {
            done = true;
            ec = e;
        });
        ioc.run_for(timeout);
        if (!done) {
            boost::system::error_code ignore;
            beast::get_lowest_layer(ws).cancel(ignore);
            beast::get_lowest_layer(ws).close(ignore);
            ioc.restart();
            ioc.run_for(std::chrono::seconds(1));
            return asio::error::timed_out;
        }
        return ec;
    }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Dial(const std::string& host, int port,
                                                               const std::string& target, const Headers& extra,
                                                               Clock::duration timeout, Refusal* refusal) {
    auto impl = std::make_unique<Impl>();
    try {
        tcp::resolver resolver(impl->ioc);
        auto endpoints = resolver.resolve(host, std::to_string(port));
        asio::connect(impl->ws.next_layer(), endpoints);
    } catch (const std::exception& e) {
        return Error(std::string("dial: ") + e.what());
    }
    impl->ws.set_option(bws::stream_base::decorator([extra](bws::request_type& req) {
        for (const auto& [name, value] : extra.fields()) req.set(name, value);
    }));
    bws::response_type res;
    std::string hostport = host + ":" + std::to_string(port);
    Impl* p = impl.get();
    auto ec = p->run(timeout, [&](auto handler) { p->ws.async_handshake(res, hostport, target, handler); });
    if (ec) {
        if (refusal) {
            refusal->status = static_cast<int>(res.result_int());
            refusal->body = res.body();
        }
        return Error("websocket handshake: " + ec.message());
    }
    return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

Result<WebSocketMessage> WebSocketClient::read(Clock::duration timeout) {
    Impl* p = impl_.get();
    p->buf.clear();
    auto ec = p->run(timeout, [&](auto handler) { p->ws.async_read(p->buf, handler); });
    if (ec == bws::error::closed) return Error("closed");
    if (ec) return Error(ec.message());
    WebSocketMessage m;
    m.binary = p->ws.got_binary();
    m.data = beast::buffers_to_string(p->buf.data());
    return m;
}

Status WebSocketClient::write_text(std::string_view data, Clock::duration timeout) {
    return write(data, false, timeout);
}

Status WebSocketClient::write_binary(std::string_view data, Clock::duration timeout) {
    return write(data, true, timeout);
}

Status WebSocketClient::write(std::string_view data, bool binary, Clock::duration timeout) {
    Impl* p = impl_.get();
    p->ws.binary(binary);
    auto ec = p->run(timeout, [&](auto handler) { p->ws.async_write(asio::buffer(data.data(), data.size()), handler); });
    if (ec) return Error(ec.message());
    return {};
}

Status WebSocketClient::close(int code, std::string_view reason, Clock::duration timeout) {
    Impl* p = impl_.get();
    bws::close_reason cr;
    cr.code = static_cast<uint16_t>(code);
    cr.reason.assign(reason.data(), std::min<size_t>(reason.size(), cr.reason.max_size()));
    auto ec = p->run(timeout, [&](auto handler) { p->ws.async_close(cr, handler); });
    if (ec) return Error(ec.message());
    return {};
}

int WebSocketClient::close_code() const { return impl_->ws.reason().code; }
std::string WebSocketClient::close_reason() const {
    const auto& r = impl_->ws.reason().reason;
    return std::string(r.data(), r.size());
}

}  // namespace kw::net
