#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/fsutil.h"
#include "base/log.h"
#include "net/fd_stream.h"
#include "net/hangup_monitor.h"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace kw::net {

namespace {

// How often a connection waiting for its next request looks at its deadline.
constexpr auto kIdleCheck = std::chrono::milliseconds(500);

// How long requests get to finish after being cancelled at the shutdown deadline before
// their connections are cut.
constexpr auto kCancelGrace = std::chrono::milliseconds(500);

timeval to_timeval(Clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

bool body_forbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string sniff_content_type(std::string_view body) {
    std::string_view head = body.substr(0, 512);
    size_t i = head.find_first_not_of(" \t\r\n");
    if (i != std::string_view::npos) {
        std::string_view rest = head.substr(i);
        auto starts = [&](std::string_view p) {
            return rest.size() >= p.size() && iequals(rest.substr(0, p.size()), p);
        };
        if (starts("<!DOCTYPE HTML") || starts("<html") || starts("<head") || starts("<body"))
            return "text/html; charset=utf-8";
    }
    return "text/plain; charset=utf-8";
}

// The connection's own response writer. Output is buffered until the handler flushes,
// the buffer grows large, or the handler returns; a response that is complete by then
// carries Content-Length, anything flushed earlier goes out chunked.
class ConnWriter final : public ResponseWriter {
public:
    ConnWriter(int fd, bool head, bool http11) : fd_(fd), head_(head), http11_(http11) {}

    Headers& header() override { return headers_; }

    void write_header(int status) override {
        if (status_ != 0 || hijacked_) return;
        status_ = status;
    }

    size_t write(std::string_view data) override {
        if (hijacked_) return 0;
        if (status_ == 0) write_header(200);
        if (failed_) return 0;
        if (!ever_wrote_ && !data.empty() && !headers_.has("Content-Type") && !headers_sent_)
            headers_.set("Content-Type", sniff_content_type(data));
        ever_wrote_ = ever_wrote_ || !data.empty();
        if (head_ || body_forbidden(status_)) {
            discarded_ += data.size();
            return data.size();
        }
        buf_.append(data);
        if (buf_.size() >= kFlushThreshold) send(false);
        return failed_ ? 0 : data.size();
    }

    bool flush() override {
        if (hijacked_) return false;
        if (status_ == 0) write_header(200);
        send(false);
        return !failed_;
    }

    Result<std::unique_ptr<HijackedConn>> hijack() override;

    void abort() override {
        if (hijacked_) return;
        aborted_ = true;
        failed_ = true;
        // Reset rather than close cleanly, so the client cannot take the cut for an end.
        linger lg{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::shutdown(fd_, SHUT_RDWR);
    }
    bool aborted() const { return aborted_; }

    // Completes the response after the handler returned.
    void finish() {
        if (hijacked_) return;
        if (status_ == 0) write_header(200);
        send(true);
    }

    void set_close(bool close) { close_ = close; }
    bool must_close() const { return close_ || failed_ || (!chunked_ && !length_known_ && headers_sent_); }
    bool hijacked() const { return hijacked_; }
    bool headers_sent() const { return headers_sent_; }
    // Forgets an answer that has not gone out yet, so another can take its place.
    void discard_unsent() {
        if (headers_sent_) return;
        headers_ = Headers{};
        status_ = 0;
        buf_.clear();
        discarded_ = 0;
        ever_wrote_ = false;
    }
    int status() const { return status_; }
    bool failed() const { return failed_; }

    std::string leftover;  // bytes read past this request, handed over on hijack
    std::function<void()> on_hijack;

private:
    static constexpr size_t kFlushThreshold = 64 * 1024;

    // Whatever is due goes out in one system call: the head when not sent yet, the buffered
    // body (framed as a chunk when chunked) and, at the end, the last chunk.
    void send(bool final) {
        std::string head;
        if (!headers_sent_) head = head_text(final);
        char size_line[32];
        std::string_view size_view, body_end, last_chunk;
        if (!buf_.empty() && chunked_) {
            int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", buf_.size());
            size_view = std::string_view(size_line, static_cast<size_t>(n));
            body_end = "\r\n";
        }
        if (final && chunked_) last_chunk = "0\r\n\r\n";
        if (!failed_ && !write_parts({head, size_view, buf_, body_end, last_chunk})) failed_ = true;
        buf_.clear();
    }

    // Sends the parts in order as one gathered write, resuming after short writes.
    bool write_parts(std::initializer_list<std::string_view> parts) {
        iovec iov[5];
        int count = 0;
        for (auto p : parts)
            if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
        iovec* next = iov;
        while (count > 0) {
            msghdr msg{};
            msg.msg_iov = next;
            msg.msg_iovlen = static_cast<size_t>(count);
            ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            auto left = static_cast<size_t>(n);
            while (count > 0 && left >= next->iov_len) {
                left -= next->iov_len;
                ++next;
                --count;
            }
            if (count > 0) {
                next->iov_base = static_cast<char*>(next->iov_base) + left;
                next->iov_len -= left;
            }
        }
        return true;
    }

    std::string head_text(bool final) {
        headers_sent_ = true;
        bool no_body = body_forbidden(status_);
        if (headers_.has("Content-Length")) {
            length_known_ = true;
        } else if (no_body) {
            length_known_ = true;
        } else if (final) {
            headers_.set("Content-Length", std::to_string(head_ ? discarded_ : buf_.size()));
            length_known_ = true;
        } else if (http11_ && !head_) {
            headers_.set("Transfer-Encoding", "chunked");
            chunked_ = true;
        }
        if (!headers_.has("Date")) headers_.set("Date", http_date());
        if (close_ || (!length_known_ && !chunked_)) headers_.set("Connection", "close");
        std::string head = http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
        head += std::to_string(status_);
        head += ' ';
        head += status_text(status_);
        head += "\r\n";
        for (const auto& [k, v] : headers_.fields()) {
            head += k;
            head += ": ";
            head += v;
            head += "\r\n";
        }
        head += "\r\n";
        return head;
    }

    int fd_;
    bool head_;
    bool http11_;
    Headers headers_;
    int status_ = 0;
    bool headers_sent_ = false;
    bool chunked_ = false;
    bool length_known_ = false;
    bool failed_ = false;
    bool hijacked_ = false;
    bool close_ = false;
    bool aborted_ = false;
    bool ever_wrote_ = false;
    size_t discarded_ = 0;
    std::string buf_;
};

class OwnedConn final : public HijackedConn {
public:
    OwnedConn(int fd, std::string buffered) : fd_(fd), buffered_(std::move(buffered)) {}
    ~OwnedConn() override { ::close(fd_); }
    int native_handle() const override { return fd_; }
    std::string take_buffered() override { return std::move(buffered_); }

private:
    int fd_;
    std::string buffered_;
};

Result<std::unique_ptr<HijackedConn>> ConnWriter::hijack() {
    if (hijacked_) return Error("http: connection has been hijacked");
    if (headers_sent_) return Error("http: response already written");
    hijacked_ = true;
    if (on_hijack) on_hijack();
    return std::unique_ptr<HijackedConn>(new OwnedConn(fd_, std::move(leftover)));
}

// Closing a socket with unread input resets the connection, which can destroy an answer
// the client has not read yet. The unread part of a refused request's body is therefore
// read and dropped before the close — at most `expected` bytes (the rest of a declared
// length) and 1 MiB, and never more than a second — so the client sees the refusal.
void drain_before_close(int fd, uint64_t expected) {
    constexpr uint64_t kMaxBytes = 1 << 20;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    char buf[16 * 1024];
    uint64_t total = 0;
    while (total < std::min(expected, kMaxBytes) && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (::poll(&p, 1, std::max(left, 1)) <= 0) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        total += static_cast<uint64_t>(n);
    }
}

struct ListenAddr {
    std::string host;
    int port = 0;
};

Result<ListenAddr> parse_addr(const std::string& addr) {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Error("address " + addr + ": missing port in address");
    ListenAddr out;
    out.host = addr.substr(0, colon);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    try {
        size_t used = 0;
        out.port = std::stoi(addr.substr(colon + 1), &used);
        if (used != addr.size() - colon - 1 || out.port < 0 || out.port > 65535) throw std::exception();
    } catch (...) {
        return Error("address " + addr + ": invalid port");
    }
    return out;
}

}  // namespace

struct HttpServer::Impl {
    Handler handler;
    ServerOptions options;
    int listen_fd = -1;
    int bound_port = 0;
    int wake_fd = -1;  // readable once shutdown begins
    std::atomic<bool> closing{false};
    HangupMonitor monitor;

    // What shutdown needs to know of one connection. Each connection changes its own under
    // its own lock, so serving a request takes no lock that other connections take.
    struct Slot {
        std::mutex mu;
        int fd = -1;
        bool idle = false;       // waiting for its next request
        std::optional<Ctx> ctx;  // the request in its handler
        bool taken_over = false; // the socket belongs to the handler now
    };

    // mu guards the connection counts, the slots and the refusal log; requests never take
    // it (only their connection's start and end do), except to wake shutdown.
    std::mutex mu;
    std::condition_variable cv;
    int connections = 0;  // connection threads alive
    std::set<Slot*> slots;
    std::atomic<int> active{0};  // requests being read or handled
    Clock::time_point last_refusal_log{};

    // Connections open per client address (its host, without the port).
    std::unordered_map<std::string, int> per_client;

    enum class Admission { kAdmitted, kServerFull, kClientFull };
    // Counts a new connection from `client` unless a limit is reached.
    Admission admit(const std::string& client);
    void leave(const std::string& client);
    // Answers 503 without waiting and closes; `why` names the limit in the log.
    void refuse(int fd, const std::string& client, Admission why);
    void serve_connection(int fd, std::string remote, std::string client);
    // Runs the handler; false when it threw (the exception is logged and answered).
    bool run_handler(Request& r, ConnWriter& w);
    // Waits for the first bytes of a request; false when the connection should end.
    bool wait_for_request(Slot& slot, int fd, beast::flat_buffer& buffer, Clock::time_point deadline);
    // Counts a request as finished, waking shutdown when it waits for the last one.
    void end_request();
    // Reads the request line and headers, noting when the request began; false when the
    // connection should end.
    bool read_head(Slot& slot, FdStream& stream, beast::flat_buffer& buffer, bool first, int fd,
                   Clock::time_point* began, std::optional<bhttp::request_parser<bhttp::string_body>>& parser);
    enum class BodyRead { kRead, kTooLarge, kFailed };
    // Reads the body of a request whose head was read, up to `limit` bytes, by the read
    // time-out counted from `began`. A longer body is left unread.
    BodyRead read_body(FdStream& stream, beast::flat_buffer& buffer, int fd, uint64_t limit, Clock::time_point began,
                       bhttp::request_parser<bhttp::string_body>& parser);
};

HttpServer::HttpServer(std::string addr, Handler handler, ServerOptions options)
    : addr_(std::move(addr)), impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = options;
    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    // Connection threads use the server state; wait for them to end (shutdown has asked
    // them to, and cancelled the requests still running).
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->connections == 0; });
    lock.unlock();
    ::close(impl_->wake_fd);
}

Status HttpServer::listen() {
    auto parsed = parse_addr(addr_);
    if (!parsed) return parsed.error();
    const std::string prefix = "listen tcp " + addr_ + ": ";
    bool v6 = parsed->host.find(':') != std::string::npos || parsed->host.empty();
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && parsed->host.empty()) {
        v6 = false;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return Error(prefix + "socket: " + errno_text(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(parsed->port));
        a->sin6_addr = in6addr_any;
        if (!parsed->host.empty() && ::inet_pton(AF_INET6, parsed->host.c_str(), &a->sin6_addr) != 1) {
            ::close(fd);
            return Error(prefix + "invalid address " + parsed->host);
        }
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(parsed->port));
        a->sin_addr.s_addr = INADDR_ANY;
        std::string host = parsed->host == "localhost" ? "127.0.0.1" : parsed->host;
        if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
            ::close(fd);
            return Error(prefix + "invalid address " + parsed->host);
        }
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        int err = errno;
        ::close(fd);
        return Error(prefix + "bind: " + errno_text(err));
    }
    if (::listen(fd, 1024) != 0) {
        int err = errno;
        ::close(fd);
        return Error(prefix + "listen: " + errno_text(err));
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    impl_->bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    impl_->listen_fd = fd;
    return {};
}

int HttpServer::port() const { return impl_->bound_port; }

bool HttpServer::listening() const { return impl_->listen_fd >= 0; }

Status HttpServer::serve() {
    if (impl_->closing) return Error(kServerClosed);
    if (impl_->listen_fd < 0) {
        if (auto st = listen(); !st) return st;
    }
    Impl* impl = impl_.get();
    for (;;) {
        pollfd fds[2] = {{impl->listen_fd, POLLIN, 0}, {impl->wake_fd, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (impl->closing) return Error(kServerClosed);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error("accept: " + errno_text(errno));
        }
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int fd = ::accept4(impl->listen_fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) {
            if (impl->closing) return Error(kServerClosed);
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: back off briefly instead of spinning, as Go's server does.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return Error("accept: " + errno_text(errno));
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char host[INET6_ADDRSTRLEN] = "";
        int port = 0;
        if (peer.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
            ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
            port = ntohs(a->sin6_port);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&peer);
            ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
            port = ntohs(a->sin_port);
        }
        std::string client = std::string(host);
        if (client.starts_with("::ffff:")) client = client.substr(7);
        std::string remote =
            (client.find(':') != std::string::npos ? "[" + client + "]" : client) + ":" + std::to_string(port);
        if (auto admission = impl->admit(client); admission != Impl::Admission::kAdmitted) {
            impl->refuse(fd, client, admission);
            continue;
        }
        timeval send_limit = to_timeval(impl->options.write_timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        timeval idle_check = to_timeval(kIdleCheck);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle_check, sizeof idle_check);
        try {
            std::thread([impl, fd, remote, client] {
                try {
                    impl->serve_connection(fd, remote, client);
                } catch (const std::exception& e) {
                    log::printf("http: connection from {} ended: {}", remote, e.what());
                }
            }).detach();
        } catch (const std::exception& e) {
            // Out of threads or memory: this connection is refused; the server goes on.
            log::printf("http: cannot serve {}: {}", remote, e.what());
            impl->refuse(fd, client, Impl::Admission::kServerFull);
            impl->leave(client);
        }
    }
}

HttpServer::Impl::Admission HttpServer::Impl::admit(const std::string& client) {
    std::lock_guard lock(mu);
    if (connections >= options.max_connections) return Admission::kServerFull;
    int& mine = per_client[client];
    if (options.max_connections_per_client > 0 && mine >= options.max_connections_per_client)
        return Admission::kClientFull;
    ++mine;
    ++connections;
    return Admission::kAdmitted;
}

void HttpServer::Impl::leave(const std::string& client) {
    // Notified under the lock: the destructor waits for the last connection to leave and
    // then frees the condition variable, which must not happen while it is being notified.
    std::lock_guard lock(mu);
    --connections;
    if (auto it = per_client.find(client); it != per_client.end() && --it->second <= 0) per_client.erase(it);
    cv.notify_all();
}

void HttpServer::Impl::refuse(int fd, const std::string& client, Admission why) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Retry-After: 1\r\nContent-Length: 21\r\n\r\ntoo many connections\n";
    // Never wait on a client that is being turned away.
    (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    auto now = Clock::now();
    std::lock_guard lock(mu);
    if (now - last_refusal_log >= std::chrono::seconds(1)) {
        last_refusal_log = now;
        if (why == Admission::kClientFull)
            log::printf("http: {} holds {} connections, the limit for one client; refusing more from it", client,
                        options.max_connections_per_client);
        else
            log::printf("http: {} connections open, the limit; refusing new ones", options.max_connections);
    }
}

bool HttpServer::Impl::wait_for_request(Slot& slot, int fd, beast::flat_buffer& buffer,
                                        Clock::time_point deadline) {
    {
        // Shutdown sets `closing` before it looks at the slots: either it finds this one
        // idle, or this sees `closing`.
        std::lock_guard lock(slot.mu);
        slot.idle = true;
    }
    if (closing) {
        std::lock_guard lock(slot.mu);
        slot.idle = false;
        return false;
    }
    // A plain blocking receive: the first bytes of the next request cost one system call.
    // The socket's receive time-out (kIdleCheck) bounds each wait, and shutdown ends it at
    // once by shutting the socket's reading side.
    bool got = false;
    for (;;) {
        auto space = buffer.prepare(4096);
        ssize_t n = ::recv(fd, space.data(), space.size(), 0);
        if (n > 0) {
            buffer.commit(static_cast<size_t>(n));
            got = true;
            break;
        }
        bool retry = n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
        if (!retry || closing || Clock::now() >= deadline) break;
    }
    {
        std::lock_guard lock(slot.mu);
        slot.idle = false;
    }
    // Shutting the reading side still hands over bytes that arrived just before: a request
    // that reaches an idle connection once shutdown has begun is not started.
    return got && !closing;
}

bool HttpServer::Impl::read_head(Slot& slot, FdStream& stream, beast::flat_buffer& buffer, bool first, int fd,
                                 Clock::time_point* began,
                                 std::optional<bhttp::request_parser<bhttp::string_body>>& parser) {
    boost::system::error_code ec;
    // Waiting for the next request: an idle connection, closed at shutdown or after the
    // idle time-out. A brand-new connection gets the header time-out instead.
    if (buffer.size() == 0 &&
        !wait_for_request(slot, fd, buffer,
                          Clock::now() + (first ? options.read_header_timeout : options.idle_timeout)))
        return false;
    active.fetch_add(1);
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(options.max_header_bytes));
    // The body's own limit is set once the headers say which route it is for; a declared
    // length beyond every route's limit ends the request here already.
    parser->body_limit(options.max_body_bytes);
    *began = Clock::now();
    stream.set_read_deadline(*began + options.read_header_timeout);
    bhttp::read_header(stream, buffer, *parser, ec);
    if (!ec) return true;
    if (ec == bhttp::error::header_limit) {
        std::string msg = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
        (void)send_all(fd, msg);
    } else if (ec == bhttp::error::body_limit) {
        std::string msg = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\nConnection: close\r\n\r\nrequest body too large\n";
        (void)send_all(fd, msg);
    } else if (ec != beast::error::timeout && ec != boost::asio::error::timed_out && ec != boost::asio::error::eof &&
               ec != bhttp::error::end_of_stream && ec != boost::asio::error::connection_reset) {
        std::string msg = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Connection: close\r\n\r\n400 Bad Request";
        (void)send_all(fd, msg);
    }
    return false;
}

HttpServer::Impl::BodyRead HttpServer::Impl::read_body(FdStream& stream, beast::flat_buffer& buffer, int fd,
                                                      uint64_t limit, Clock::time_point began,
                                                      bhttp::request_parser<bhttp::string_body>& parser) {
    if (parser.is_done()) return BodyRead::kRead;
    // A declared length is checked before anything is read or set aside for it; a chunked
    // body is counted against the limit as it arrives.
    if (auto declared = parser.content_length(); declared && *declared > limit) return BodyRead::kTooLarge;
    parser.body_limit(limit);
    if (iequals(std::string(parser.get()[bhttp::field::expect]), "100-continue")) {
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)send_all(fd, std::string_view(cont, sizeof cont - 1));
    }
    boost::system::error_code ec;
    stream.set_read_deadline(began + options.read_timeout);
    bhttp::read(stream, buffer, parser, ec);
    stream.clear_read_deadline();
    if (!ec) return BodyRead::kRead;
    return ec == bhttp::error::body_limit ? BodyRead::kTooLarge : BodyRead::kFailed;
}

void HttpServer::Impl::end_request() {
    // Ordered after `closing` is set: either this sees it, or shutdown sees the count.
    if (active.fetch_sub(1) == 1 && closing) {
        std::lock_guard lock(mu);
        cv.notify_all();
    }
}

void HttpServer::Impl::serve_connection(int fd, std::string remote, std::string client) {
    struct LeaveOnExit {
        Impl* impl;
        const std::string& client;
        ~LeaveOnExit() { impl->leave(client); }
    } leave_on_exit{this, client};
    Slot slot;
    slot.fd = fd;
    {
        std::lock_guard lock(mu);
        slots.insert(&slot);
    }
    struct DropSlot {
        Impl* impl;
        Slot* slot;
        ~DropSlot() {
            std::lock_guard lock(impl->mu);
            impl->slots.erase(slot);
        }
    } drop_slot{this, &slot};
    FdStream stream(fd);
    beast::flat_buffer buffer;
    bool hijacked = false;
    uint64_t body_left_unread = 0;  // bytes of a refused request's body still to come
    const uint64_t watch = monitor.add(fd);
    // Stops watching before the descriptor is closed (its number may be reused at once),
    // on every way out.
    struct StopWatching {
        HangupMonitor& monitor;
        int fd;
        uint64_t token;
        const bool& hijacked;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) monitor.remove(fd, token, !hijacked);
        }
        ~StopWatching() { now(); }
    } stop_watching{monitor, fd, watch, hijacked};
    for (bool first = true;; first = false) {
        std::optional<bhttp::request_parser<bhttp::string_body>> parser;
        Clock::time_point began;
        if (!read_head(slot, stream, buffer, first, fd, &began, parser)) {
            if (parser) end_request();  // a request had begun: it counted as active
            break;
        }
        const auto& head = parser->get();
        Request r;
        r.method = std::string(head.method_string());
        r.target = std::string(head.target());
        bool bad_path = !split_target(r);
        for (const auto& f : head) r.headers.add(f.name_string(), f.value());
        r.host = r.headers.get("Host");
        r.remote_addr = remote;
        if (auto declared = parser->content_length()) r.content_length = static_cast<int64_t>(*declared);
        bool http11 = head.version() >= 11;
        bool keep_alive = head.keep_alive();

        ConnWriter w(fd, r.method == "HEAD", http11);
        // Refusals are answered from the head alone; their bodies are never read, so the
        // connection cannot be used again.
        auto answer_and_close = [&] {
            if (!parser->is_done()) {
                auto declared = parser->content_length_remaining();
                body_left_unread = declared ? (*declared > buffer.size() ? *declared - buffer.size() : 0) : UINT64_MAX;
            }
            w.set_close(true);
            w.finish();
            end_request();
        };
        if (bad_path || (http11 && !r.headers.has("Host"))) {
            reply_error(w, bad_path ? "400 Bad Request" : "400 Bad Request: missing required Host header", 400);
            answer_and_close();
            break;
        }
        uint64_t body_limit = options.max_body_bytes;
        if (options.header_gate) {
            HeaderVerdict verdict = options.header_gate(r, w);
            if (verdict.answered) {
                answer_and_close();
                break;
            }
            body_limit = std::min(body_limit, verdict.max_body);
        }
        BodyRead body = read_body(stream, buffer, fd, body_limit, began, *parser);
        if (body == BodyRead::kTooLarge) {
            reply_error(w, "request body too large", 413);
            answer_and_close();
            break;
        }
        if (body == BodyRead::kFailed) {
            end_request();
            break;
        }
        r.body = std::move(parser->get().body());
        // Whatever came in behind the request belongs to whoever takes the connection over.
        if (buffer.size() > 0) w.leftover.assign(static_cast<const char*>(buffer.data().data()), buffer.size());

        // A context of its own, no child of a server-wide one: shutdown reaches the
        // requests through their slots, and a shared parent would be one more lock that
        // every request takes.
        r.ctx = Ctx::background();
        monitor.set_request(watch, r.ctx);
        w.on_hijack = [&] {
            std::lock_guard lock(slot.mu);
            slot.taken_over = true;
        };
        {
            std::lock_guard lock(slot.mu);
            slot.ctx = r.ctx;
        }
        bool handled = run_handler(r, w);
        monitor.set_request(watch, std::nullopt);
        if (w.hijacked()) hijacked = true;
        bool closing_now = closing.load();
        if (!keep_alive || closing_now || !handled) w.set_close(true);
        if (w.hijacked()) {
            hijacked = true;
        } else if (!w.aborted()) {
            w.finish();
        }
        r.ctx.cancel();
        {
            std::lock_guard lock(slot.mu);
            slot.ctx.reset();
        }
        end_request();
        if (hijacked || w.must_close() || !keep_alive || closing_now) break;
    }
    stop_watching.now();
    if (!hijacked) {
        ::shutdown(fd, SHUT_WR);
        if (body_left_unread > 0) drain_before_close(fd, body_left_unread);
        ::close(fd);
    }
}

bool HttpServer::Impl::run_handler(Request& r, ConnWriter& w) {
    std::string what;
    try {
        handler(r, w);
        return true;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    log::printf("http: panic serving {}: {} {}: {}", r.remote_addr, r.method, r.path, what);
    if (w.hijacked()) return false;  // the connection belongs to the handler's objects, now gone
    if (!w.headers_sent()) {
        w.discard_unsent();
        reply_error(w, "internal server error", 500);
    } else {
        w.abort();  // a half-sent answer must not pass for a whole one
    }
    return false;
}

Status HttpServer::shutdown(const Ctx& ctx) {
    Impl* impl = impl_.get();
    impl->closing = true;
    uint64_t one = 1;
    (void)!::write(impl->wake_fd, &one, sizeof one);
    // The descriptor itself is closed by the destructor, so that serve() never polls a
    // number that has been reused meanwhile.
    if (impl->listen_fd >= 0) ::shutdown(impl->listen_fd, SHUT_RDWR);
    std::unique_lock lock(impl->mu);
    // Idle connections end now; a waiting thread marks its slot idle until it stops.
    for (Impl::Slot* slot : impl->slots) {
        std::lock_guard slot_lock(slot->mu);
        if (slot->idle) ::shutdown(slot->fd, SHUT_RD);
    }
    bool drained = ctx.wait_until_pred(impl->cv, lock, [&] { return impl->active == 0; });
    if (drained) return {};
    // Out of time: tell the requests still running that nobody will wait for them.
    std::vector<Ctx> contexts;
    for (Impl::Slot* slot : impl->slots) {
        std::lock_guard slot_lock(slot->mu);
        if (slot->ctx) contexts.push_back(*slot->ctx);
    }
    lock.unlock();
    for (auto& c : contexts) c.cancel();
    // Those that do not finish at once are stuck, most likely writing to a client that
    // stopped reading: end their connections so the writes return. Slots leave the set
    // before their sockets close, so every descriptor here is still the request's own.
    lock.lock();
    if (!impl->cv.wait_for(lock, kCancelGrace, [&] { return impl->active == 0; })) {
        for (Impl::Slot* slot : impl->slots) {
            std::lock_guard slot_lock(slot->mu);
            if (slot->ctx && !slot->taken_over) ::shutdown(slot->fd, SHUT_RDWR);
        }
    }
    return Error(ctx.err());
}

}  // namespace kw::net
