#include "net/plain_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/fsutil.h"
#include "net/fd_stream.h"
#include "net/gzip_reader.h"

namespace kw::net {

namespace bhttp = boost::beast::http;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(30);  // Go's dialer
constexpr uint32_t kMaxHeaderBytes = 256 * 1024;
constexpr size_t kBodyPiece = 64 * 1024;
// What is left of an answer a handler stopped reading is read and dropped so the connection
// can carry the next request, when it ends soon and is small: a model server's stream ends
// right after its last line. Anything else closes the connection, which also tells the
// server to stop.
constexpr auto kTailWait = std::chrono::milliseconds(10);
constexpr size_t kMaxTailBytes = 64 * 1024;

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

bool is_loopback_name(const std::string& host) { return iequals(host, "localhost"); }

bool has_proxy_setting() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

bool is_ip(const std::string& host) {
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The origin-form request target ("/path?query") as written after the authority, or nothing
// when the URL carries credentials or an IPv6 zone (curl's to handle) or bytes a request
// line cannot hold as they are.
std::optional<std::string> request_target(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return std::nullopt;
    start += 3;
    size_t path = url.find_first_of("/?#", start);
    if (url.find_first_of("@%", start) < (path == std::string::npos ? url.size() : path)) return std::nullopt;
    if (path == std::string::npos || url[path] == '#') return "/";
    size_t end = url.find('#', path);
    std::string target = url.substr(path, end == std::string::npos ? std::string::npos : end - path);
    if (target.front() == '?') target.insert(0, "/");
    for (unsigned char c : target)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    return target;
}

bool clean_header_text(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Go's transport asks for gzip, and inflates it, unless the caller chose an encoding or a
// range, or asks for the head only.
bool should_ask_gzip(const ClientRequest& req) {
    return !req.headers.has("Accept-Encoding") && !req.headers.has("Range") && req.method != "HEAD";
}

std::string build_head(const ClientRequest& req, const UrlParts& url, const std::string& target) {
    std::string head;
    head.reserve(128 + target.size());
    head.append(req.method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!req.headers.has("Host")) head.append("Host: ").append(url.authority()).append("\r\n");
    for (const auto& [name, value] : req.headers.fields()) head.append(name).append(": ").append(value).append("\r\n");
    const std::string& m = req.method;
    bool body = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (body && !req.headers.has("Content-Length"))
        head.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
    if (should_ask_gzip(req)) head.append("Accept-Encoding: gzip\r\n");
    head.append("\r\n");
    return head;
}

bool send_all(int fd, const std::string& head, const std::string& body, int& err) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    size_t total = head.size() + body.size(), sent = 0;
    while (sent < total) {
        iovec rest[2];
        int count = 0;
        size_t skip = sent;
        for (const iovec& p : parts) {
            if (skip >= p.iov_len) {
                skip -= p.iov_len;
                continue;
            }
            rest[count++] = {static_cast<char*>(p.iov_base) + skip, p.iov_len - skip};
            skip = 0;
        }
        msghdr msg{};
        msg.msg_iov = rest;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// True while the kept-alive connection is open with nothing unread on it.
bool still_open(int fd) {
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void tune(int fd) {
    int on = 1, idle = 30;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

struct Dialed {
    int fd = -1;
    std::string cause;  // when fd < 0 and the context did not end
};

struct SocketAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// The address of an IP literal and port; nothing for other text.
std::optional<SocketAddress> socket_address(const std::string& ip, const std::string& port) {
    SocketAddress out;
    auto p = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = p;
        out.len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = p;
        out.len = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    return out;
}

// Waits for a connect under way on a non-blocking socket. The error it ended with (0 when
// connected), ETIMEDOUT after the dial limit, ECANCELED when the context ended first.
int wait_connected(int fd, const Ctx& ctx) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return errno;
    int result = ETIMEDOUT;
    {
        CtxCallback on_end(ctx, [wake] {
            uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
        });
        const auto until = Clock::now() + kDialTimeout;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
            int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = errno;
                break;
            }
            if (n > 0 && fds[1].revents) {
                result = ECANCELED;
                break;
            }
            if (n > 0 && fds[0].revents) {
                socklen_t len = sizeof result;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &len) != 0) result = errno;
                break;
            }
        }
    }
    ::close(wake);
    return result;
}

// Connects without blocking, so the context's end or the dial limit ends the wait.
Dialed dial_one(const std::string& ip, const std::string& port, const Ctx& ctx) {
    const std::string where = "dial tcp " + join_host_port(ip, port) + ": ";
    auto addr = socket_address(ip, port);
    if (!addr) return {-1, where + "invalid address"};
    int fd = ::socket(addr->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {-1, where + "socket: " + errno_text(errno)};
    int err = ::connect(fd, reinterpret_cast<sockaddr*>(&addr->addr), addr->len) == 0 ? 0 : errno;
    if (err == EINPROGRESS) err = wait_connected(fd, ctx);
    if (err != 0) {
        ::close(fd);
        if (err == ECANCELED) return {-1, {}};
        return {-1, where + (err == ETIMEDOUT ? std::string("i/o timeout") : "connect: " + errno_text(err))};
    }
    // Blocking from here on: a receive waits in the kernel, and the context shuts it down.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    tune(fd);
    return {fd, {}};
}

Dialed dial(const UrlParts& url, const std::string& port, const Ctx& ctx) {
    if (!is_loopback_name(url.host)) return dial_one(url.host, port, ctx);
    // localhost: IPv4 first, then IPv6, as a resolver usually orders them.
    Dialed v4 = dial_one("127.0.0.1", port, ctx);
    if (v4.fd >= 0 || ctx.done()) return v4;
    Dialed v6 = dial_one("::1", port, ctx);
    return v6.fd >= 0 ? v6 : v4;
}

std::string read_error(const boost::system::error_code& ec) {
    if (ec == bhttp::error::end_of_stream) return "EOF";
    if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof) return "unexpected EOF";
    if (ec.category() == boost::system::system_category()) return "read: " + errno_text(ec.value());
    return "malformed HTTP response: " + ec.message();
}

// A receive function as a Beast SyncReadStream.
class ReceiveStream {
public:
    explicit ReceiveStream(const Receive& receive) : receive_(receive) {}

    template <typename MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        auto b = *boost::asio::buffer_sequence_begin(buffers);
        return receive_(static_cast<char*>(b.data()), b.size(), ec);
    }

    template <typename MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    const Receive& receive_;
};

// How one attempt on one connection ended.
struct Attempt {
    PlainOutcome outcome;
    bool keep = false;   // the connection can serve another request
    bool stale = false;  // the connection was gone before the request reached the server
};

// Receives what has arrived, or waits for more until `deadline`; ends with `timed_out`.
size_t receive_until(int fd, Clock::time_point deadline, char* buf, size_t n, boost::system::error_code& ec) {
    for (;;) {
        ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = {errno, boost::system::system_category()};
            return 0;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ec = boost::asio::error::timed_out;
            return 0;
        }
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left));
    }
}

Attempt exchange(int fd, const ClientRequest& req, const std::string& head, Transfer& t) {
    Attempt a;
    int err = 0;
    if (!send_all(fd, head, req.body, err)) {
        a.stale = err == EPIPE || err == ECONNRESET;
        a.outcome = {PlainOutcome::failed, "write: " + errno_text(err)};
        return a;
    }
    FdStream stream(fd);  // no deadline: blocking receives, ended by the context's shutdown
    const Receive receive = [&stream](char* buf, size_t n, boost::system::error_code& ec) {
        return stream.read_some(boost::asio::buffer(buf, n), ec);
    };
    const Receive tail = [fd, until = std::optional<Clock::time_point>()](
                             char* buf, size_t n, boost::system::error_code& ec) mutable {
        if (!until) until = Clock::now() + kTailWait;
        return receive_until(fd, *until, buf, n, ec);
    };
    AnswerRead answer = read_answer(receive, tail, req, t);
    a.outcome = std::move(answer.outcome);
    a.keep = answer.keep;
    // Closed before any answer: a request that may be sent twice can go again.
    a.stale = answer.nothing && (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS");
    return a;
}

using AnswerParser = bhttp::response_parser<bhttp::buffer_body>;

// Reads the rest of an answer whose body a handler stopped taking and drops it. True when the
// answer ended within the bounds and the connection is fit for another request.
bool read_dropped_rest(const Receive& tail, boost::beast::flat_buffer& buffer, AnswerParser& parser) {
    if (!parser.chunked() && !parser.content_length()) return false;  // the body runs to the close
    std::array<char, 4096> scratch;
    size_t received = 0;
    bool need_read = buffer.size() == 0;
    while (!parser.is_done()) {
        boost::system::error_code ec;
        if (need_read) {
            size_t n = tail(static_cast<char*>(buffer.prepare(scratch.size()).data()), scratch.size(), ec);
            if (ec || n == 0) return false;
            buffer.commit(n);
            received += n;
            if (received > kMaxTailBytes) return false;
        }
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) return false;
        need_read = ec == bhttp::error::need_more || buffer.size() == 0;
    }
    return parser.keep_alive() && buffer.size() == 0;
}

}  // namespace

AnswerRead read_answer(const Receive& receive, const Receive& tail, const ClientRequest& req, Transfer& t) {
    AnswerRead a;
    ReceiveStream stream(receive);
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    std::optional<AnswerParser> parser;
    for (;;) {  // interim answers (1xx) come before the real one
        parser.emplace();
        parser->header_limit(kMaxHeaderBytes);
        parser->body_limit(boost::none);
        if (req.method == "HEAD") parser->skip(true);
        bhttp::read_header(stream, buffer, *parser, ec);
        if (ec) {
            a.nothing = ec == bhttp::error::end_of_stream ||
                        (ec == boost::asio::error::connection_reset && buffer.size() == 0);
            a.outcome = {PlainOutcome::failed, read_error(ec)};
            return a;
        }
        int status = static_cast<int>(parser->get().result_int());
        if (status >= 200 || status == 101) break;
    }
    const auto& msg = parser->get();
    t.status = static_cast<int>(msg.result_int());
    for (const auto& field : msg) t.resp.headers.add(field.name_string(), field.value());
    if (t.follow_redirects && is_followed_redirect(t.status) && t.resp.headers.has("Location")) {
        a.outcome.kind = PlainOutcome::follow_redirect;
        return a;
    }
    t.headers_done = true;
    t.asked_gzip = should_ask_gzip(req);
    std::optional<GzipReader> gzip;
    if (t.asked_gzip && iequals(t.resp.headers.get("Content-Encoding"), "gzip")) {
        // The headers describe the body handed on, which is the inflated one.
        t.resp.headers.del("Content-Encoding");
        t.resp.headers.del("Content-Length");
        gzip.emplace();
    }
    const std::function<bool(std::string_view)> hand_on = [&t](std::string_view data) { return take_body(t, data); };

    // Everything one receive brought is parsed into the piece and handed on at once (a
    // 64 KiB receive can hold many small chunks); a partial element waits for the next
    // receive only after what came before it was handed on, so streamed lines are not held.
    parser->eager(true);
    std::array<char, kBodyPiece> piece;
    bool any_body = false;
    bool need_read = buffer.size() == 0;
    while (!parser->is_done()) {
        if (need_read) {
            size_t n = stream.read_some(buffer.prepare(kBodyPiece), ec);
            buffer.commit(n);
            if (ec == boost::asio::error::eof) {
                ec = {};
                parser->put_eof(ec);  // done for a body that runs to the end of the connection
                if (ec) {
                    a.outcome = {PlainOutcome::failed, "unexpected EOF"};
                    return a;
                }
                break;
            }
            if (ec) {
                a.outcome = {PlainOutcome::failed, read_error(ec)};
                return a;
            }
        }
        parser->get().body().data = piece.data();
        parser->get().body().size = piece.size();
        buffer.consume(parser->put(buffer.data(), ec));
        need_read = ec == bhttp::error::need_more || buffer.size() == 0;
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
        std::string_view got(piece.data(), piece.size() - parser->get().body().size);
        if (!got.empty()) {
            any_body = true;
            std::string bad;
            if (!(gzip ? gzip->feed(got, hand_on, bad) : take_body(t, got))) {
                if (!bad.empty()) a.outcome = {PlainOutcome::failed, bad};
                else if (t.stopped && t.fail.empty()) a.keep = read_dropped_rest(tail, buffer, *parser);
                return a;
            }
        }
        if (ec) {
            a.outcome = {PlainOutcome::failed, read_error(ec)};
            return a;
        }
    }
    if (gzip && any_body && !gzip->finished()) {
        a.outcome = {PlainOutcome::failed, "unexpected EOF"};
        return a;
    }
    a.keep = parser->keep_alive() && buffer.size() == 0 && t.status != 101;
    return a;
}

PlainConnections::PlainConnections(size_t max_idle, size_t max_idle_per_host, Clock::duration idle_timeout)
    : max_idle_(max_idle), max_idle_per_host_(max_idle_per_host), idle_timeout_(idle_timeout) {}

PlainConnections::~PlainConnections() {
    for (auto& [key, list] : idle_)
        for (const Idle& c : list) close_quietly(c.fd);
}

int PlainConnections::take(const std::string& key) {
    std::vector<int> expired;
    int fd = -1;
    {
        std::lock_guard lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return -1;
        auto& list = it->second;
        auto now = Clock::now();
        while (!list.empty() && fd < 0) {
            Idle c = list.back();
            list.pop_back();
            --count_;
            if (now - c.since > idle_timeout_) expired.push_back(c.fd);
            else fd = c.fd;
        }
    }
    for (int e : expired) close_quietly(e);
    if (fd >= 0 && !still_open(fd)) {  // the server closed it while it sat idle
        close_quietly(fd);
        return take(key);
    }
    return fd;
}

void PlainConnections::put(const std::string& key, int fd) {
    {
        std::lock_guard lock(mu_);
        auto& list = idle_[key];
        if (list.size() < max_idle_per_host_ && count_ < max_idle_) {
            list.push_back({fd, Clock::now()});
            ++count_;
            return;
        }
    }
    close_quietly(fd);
}

std::optional<std::string> plain_target(const ClientRequest& req, const UrlParts& url) {
    if (url.scheme != "http" || req.method.empty()) return std::nullopt;
    if (!is_loopback_name(url.host) && !is_ip(url.host)) return std::nullopt;  // a name to resolve
    if (has_proxy_setting() && !is_loopback_host(url.host)) return std::nullopt;
    for (char c : req.method)
        if (c < 'A' || c > 'Z') return std::nullopt;
    for (const auto& [name, value] : req.headers.fields())
        if (name.empty() || !clean_header_text(name) || !clean_header_text(value)) return std::nullopt;
    return request_target(req.url);
}

PlainOutcome plain_exchange(PlainConnections& pool, const ClientOptions& options, const Ctx& ctx,
                            const ClientRequest& req, const UrlParts& url, const std::string& target,
                            Transfer& t) {
    const std::string port = url.port_or_default();
    const std::string key = join_host_port(url.host, port);
    const std::string head = build_head(req, url, target);
    const bool has_timeout = options.timeout > Clock::duration::zero();
    // The client's own limit ends the exchange the way the caller's context does.
    Ctx work = has_timeout ? ctx.with_timeout(options.timeout) : ctx;
    auto ended = [&]() -> std::optional<PlainOutcome> {
        if (ctx.done()) return PlainOutcome{PlainOutcome::failed, ctx.err()};
        if (work.done()) return PlainOutcome{PlainOutcome::client_timeout, {}};
        return std::nullopt;
    };

    int fd = pool.take(key);
    bool reused = fd >= 0;
    for (;;) {
        if (fd < 0) {
            Dialed d = dial(url, port, work);
            if (auto e = ended()) {
                close_quietly(d.fd);
                return *e;
            }
            if (d.fd < 0) return {PlainOutcome::failed, d.cause};
            fd = d.fd;
        }
        Attempt a;
        {
            CtxCallback on_end(work, [fd] { (void)::shutdown(fd, SHUT_RDWR); });
            a = exchange(fd, req, head, t);
        }  // the callback is gone from here on: the descriptor can be kept or closed safely
        // An answer read to its end stands even if the context ended just after; the socket
        // may have been shut down then, so it is not kept.
        const bool cut = work.done();
        if (a.outcome.kind == PlainOutcome::failed) {
            if (auto e = ended()) {
                close_quietly(fd);
                return *e;
            }
        }
        if (a.stale && reused && !cut) {  // the server closed it as the request went out
            close_quietly(fd);
            fd = -1;
            reused = false;
            continue;
        }
        if (a.keep && !cut && t.fail.empty()) pool.put(key, fd);
        else close_quietly(fd);
        return a.outcome;
    }
}

}  // namespace kw::net
