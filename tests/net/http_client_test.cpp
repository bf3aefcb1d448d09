/*
 * Tests the HTTP client over real loopback sockets against a scripted server that records what it
 * received and counts connections opened and closed. Cases on the parameterised fixture run twice,
 * once with plain connections and once with curl, and expect the same outcome from both; the
 * PlainHttp cases look at when a request may take the plain path and when a connection is reused.
 * A test gives the server a handler that writes raw bytes, sends a request, then compares the
 * result with the server's records. Handlers run on the server's connection threads, so state that
 * changes on both sides goes through a Latch, an atomic or the server's mutex.
 */
#include "net/http_client.h"

#include "net/plain_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kw::net {
namespace {

using namespace std::chrono_literals;

struct SeenRequest {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a connection
// the client has closed into an error return; without it SIGPIPE would end the whole test process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Content-Length counts the bytes of the body, so the client knows where the answer ends and can
// keep the connection. extra_headers must be whole lines, each with its own CRLF, because the
// blank line follows directly. response(200, "ok") gives "HTTP/1.1 200 X", "Content-Length: 2", a
// blank line and "ok".
std::string response(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra_headers + "\r\n" + body;
}

// Announces no length, so the answer lasts until a chunk of size zero. A handler that never sends
// chunk("") leaves it unfinished on purpose.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";

// The size is written in hex before the data: chunk("hello") is "5\r\nhello\r\n". chunk("") comes
// out as "0\r\n\r\n", which is the last chunk plus an empty trailer and so ends the body.
std::string chunk(std::string_view data) {
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// A one-way gate between threads: once opened it stays open, so a wait that begins after open()
// returns true at once. A wait returns false only when the limit passes first.
class Latch {
public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(Clock::duration limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A loopback HTTP/1.1 server: each request goes to the handler, which writes an answer on the
// socket or nothing at all (the connection then just stays open). Connections are kept alive;
// the server counts the ones it accepted and the ones clients closed.
class TestServer {
public:
    using Handler = std::function<void(int fd, const SeenRequest&)>;

    // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back. The
    // socket already listens when the constructor returns, so a client may connect before the
    // acceptor thread has run.
    explicit TestServer(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0)
            ADD_FAILURE() << "cannot listen on loopback";
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started in the body and not in the initialiser list, because the loop uses mu_ and the
        // vectors, which are declared, and so constructed, after acceptor_.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The order matters. Shutting the sockets down wakes threads blocked in read or accept; the
    // acceptor is joined first so that threads_ can no longer grow while it is walked; descriptors
    // are closed last, so no thread can still be using a number the system has handed out again. A
    // handler that is still sleeping or waiting holds up the join.
    ~TestServer() {
        {
            // Shares the lock with accept_loop, so a new connection is either in fds_ already and
            // is shut down here, or its acceptor sees stopping_ and closes it.
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : threads_) t.join();
        for (int fd : fds_) ::close(fd);
        ::close(listen_fd_);
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    int accepted() {
        std::lock_guard lock(mu_);
        return accepted_;
    }
    // Returns a copy, so a test can look through it while connection threads go on appending.
    std::vector<SeenRequest> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // Waits until clients have closed `n` connections in all.
    bool wait_for_closes(int n, Clock::duration limit) {
        std::unique_lock lock(mu_);
        // The condition is checked before sleeping, so closes that happened earlier count and n =
        // 0 returns at once. closed_ is never reset: a test with several closes passes a running
        // total.
        return cv_.wait_for(lock, limit, [&] { return closed_ >= n; });
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            // The destructor's shutdown of the listening socket makes accept fail, which is how
            // this loop normally ends.
            if (fd < 0) return;
            int on = 1;  // as Go's servers do: small writes go out at once
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Held until the thread is stored, so the count, the descriptor and the thread are
            // recorded together as far as the destructor can see.
            std::lock_guard lock(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            ++accepted_;
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Answers the requests of one connection in turn. buf outlives each request, so bytes of the
    // next one that arrived early are kept and parsed on the next round.
    void serve(int fd) {
        std::string buf;
        char tmp[64 * 1024];
        // Adds whatever one read delivers. End of stream or an error counts as one close, unless
        // the server itself is stopping. A handler that shuts its own socket down ends up here
        // too, so that close is counted as well.
        auto fill = [&] {
            ssize_t n = ::read(fd, tmp, sizeof tmp);
            if (n > 0) {
                buf.append(tmp, static_cast<size_t>(n));
                return true;
            }
            std::lock_guard lock(mu_);
            if (!stopping_) ++closed_;
            cv_.notify_all();
            return false;
        };
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos)
                if (!fill()) return;
            SeenRequest req;
            // A view into buf: it must not be used after the body is read below, since appending
            // may move the buffer.
            std::string_view head(buf.data(), end);
            size_t line_end = head.find("\r\n");
            std::string_view line = head.substr(0, line_end);
            req.method = line.substr(0, line.find(' '));
            // The target lies between the first and the last space. For "GET /x HTTP/1.1" the
            // method has 3 characters and the last space is at 6, so 6 - 3 - 1 = 2 characters are
            // taken from position 4: "/x".
            req.target = line.substr(req.method.size() + 1, line.rfind(' ') - req.method.size() - 1);
            // head stops before the blank line, so the last field has no CRLF behind it; line_end
            // then becomes npos and the loop ends. A request without headers skips the loop
            // altogether.
            while (line_end != std::string_view::npos) {
                head.remove_prefix(line_end + 2);
                line_end = head.find("\r\n");
                std::string_view field = head.substr(0, line_end);
                size_t colon = field.find(':');
                std::string_view value = field.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                req.headers.add(field.substr(0, colon), value);
            }
            std::string length = req.headers.get("Content-Length");
            // A request without Content-Length is taken to have no body.
            size_t body_size = length.empty() ? 0 : std::stoul(length);
            // The 4 is the CRLF CRLF between head and body. With the head ending at 50 and a body
            // of 7, buf must hold 61 bytes before the request is complete.
            while (buf.size() < end + 4 + body_size)
                if (!fill()) return;
            req.body = buf.substr(end + 4, body_size);
            // Removes just this request; anything behind it is the start of the next.
            buf.erase(0, end + 4 + body_size);
            {
                // Recorded before the handler runs, so a test that has received an answer finds
                // its request in requests().
                std::lock_guard lock(mu_);
                requests_.push_back(req);
            }
            handler_(fd, req);
        }
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    // This flag, the two counters and the vectors below are guarded by mu_ while the acceptor and
    // connection threads run.
    bool stopping_ = false;
    int accepted_ = 0;
    int closed_ = 0;
    // Descriptors stay here, open, until the destructor, even when the client has gone, so a
    // number cannot come to mean another connection in the meantime.
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::vector<SeenRequest> requests_;
};

// Sets and unsets environment variables for one test and puts the old values back after.
class ScopedEnv {
public:
    // Undone in reverse, so that a variable changed several times ends with its oldest saved
    // value. If NO_PROXY was set to "a" and then "b", saved_ holds the original and then "a";
    // walking backwards restores "a" first and the original last.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    // Must run before the change. The value is copied because a later setenv may invalidate the
    // pointer from getenv, and nullopt keeps "was not set" apart from "was set to nothing".
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

ClientRequest request(std::string method, std::string url, std::string body = "") {
    ClientRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

// Every case runs on both ways a request can travel: the plain kept-alive connections and curl.
class HttpClientPaths : public ::testing::TestWithParam<bool> {
protected:
    ClientOptions options() const {
        ClientOptions o;
        o.plain_connections = GetParam();
        return o;
    }
};

// The second argument turns the parameter into a test name ending in plain or curl, so a failure
// shows its transport.
INSTANTIATE_TEST_SUITE_P(Transports, HttpClientPaths, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "plain" : "curl"); });

TEST_P(HttpClientPaths, RoundTripsMethodsHeadersAndBodiesOverOneConnection) {
    TestServer server([](int fd, const SeenRequest& req) {
        send_all(fd, response(201, "got " + req.method, "X-Reply: yes\r\n"));
    });
    HttpClient client(options());
    struct Case {
        std::string method, body;
    };
    for (const Case& c : {Case{"GET", ""}, Case{"POST", "{\"a\":1}"}, Case{"PUT", "x"}, Case{"DELETE", ""}}) {
        SCOPED_TRACE(c.method);
        ClientRequest req = request(c.method, server.url("/echo?q=1"), c.body);
        req.headers.set("X-Custom", "v");
        auto res = client.send(Ctx::background(), req);
        ASSERT_TRUE(res.ok()) << res.error().message();
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->headers.get("x-reply"), "yes");
        EXPECT_EQ(res->body, "got " + c.method);

        // Already there, because the server stores a request before it answers.
        SeenRequest seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, "/echo?q=1");
        EXPECT_EQ(seen.headers.get("X-Custom"), "v");
        EXPECT_EQ(seen.body, c.body);
        // curl's own defaults would tell the server things the caller never said.
        EXPECT_FALSE(seen.headers.has("Content-Type"));
        EXPECT_FALSE(seen.headers.has("Expect"));
    }
    // A client derived with with_timeout must share the connections of the one it came from: this
    // fifth request still leaves the accepted count at 1.
    auto res = client.with_timeout(5s).send(Ctx::background(), request("GET", server.url("/again")));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(server.accepted(), 1);
}

TEST_P(HttpClientPaths, ConcurrentRequestsShareThePool) {
    TestServer server([](int fd, const SeenRequest& req) { send_all(fd, response(200, req.target)); });
    HttpClient client(options());
    constexpr int kThreads = 4, kEach = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < kEach; ++j) {
                // Each path is unique, such as "/2/17", and the server echoes it, so an answer
                // delivered to the wrong thread would not be counted as good.
                std::string path = "/" + std::to_string(i) + "/" + std::to_string(j);
                auto res = client.with_timeout(10s).send(Ctx::background(), request("GET", server.url(path)));
                if (res.ok() && res->body == path) ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, kThreads * kEach);
    // No more connections than transfers in flight at once: idle ones are taken up again.
    EXPECT_LE(server.accepted(), kThreads);
}

// A gzip member holding one stored (uncompressed) deflate block: enough to exercise inflating.
std::string gzip_stored(std::string_view data) {
    // CRC-32 as gzip defines it, one bit at a time: it starts with all bits set and is inverted at
    // the end.
    uint32_t crc = ~0u;
    for (unsigned char b : data) {
        crc ^= b;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in only when a 1 is shifted out.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    // Appends the low bytes of v, least significant first: le(out, 12, 2) adds 0c 00.
    auto le = [](std::string& out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The length is given because the literal contains zero bytes, at which the string would
    // otherwise end. Ten bytes are the gzip header; the last starts a final stored block.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x01", 11);
    // A stored block carries its length and the complement of it in 16 bits each, so data may be
    // at most 65535 bytes. For 12 bytes these are 0c 00 and f3 ff.
    le(out, static_cast<uint32_t>(data.size()), 2);
    le(out, static_cast<uint32_t>(~data.size()), 2);
    out += data;
    // The trailer describes the data before packing: its checksum, then its length.
    le(out, crc, 4);
    le(out, static_cast<uint32_t>(data.size()), 4);
    return out;
}

TEST_P(HttpClientPaths, GzipIsInflatedOnlyWhenTheClientAskedForIt) {
    const std::string plain = "hello\nworld\n", packed = gzip_stored(plain);
    TestServer server([&](int fd, const SeenRequest&) {
        send_all(fd, response(200, packed, "Content-Encoding: gzip\r\n"));
    });
    HttpClient client(options());
    struct Case {
        std::string caller_encoding, body, content_encoding;
    };
    // In the first case the client asks for gzip itself and must unpack; in the second the caller
    // asked, so the packed bytes come back untouched.
    for (const Case& c : {Case{"", plain, ""}, Case{"gzip", packed, "gzip"}}) {
        SCOPED_TRACE(c.caller_encoding);
        ClientRequest req = request("GET", server.url("/z"));
        if (!c.caller_encoding.empty()) req.headers.set("Accept-Encoding", c.caller_encoding);
        auto res = client.send(Ctx::background(), req);
        ASSERT_TRUE(res.ok()) << res.error().message();
        // Holds in both cases: the server cannot tell who asked, so the difference lies wholly in
        // the client.
        EXPECT_EQ(server.requests().back().headers.get("Accept-Encoding"), "gzip");
        EXPECT_EQ(res->body, c.body);
        // Headers describe the body handed on, as after Go's transparent decompression.
        EXPECT_EQ(res->headers.get("Content-Encoding"), c.content_encoding);
        // Content-Length counted the packed bytes, so it goes when the body is inflated and stays
        // when it is not.
        EXPECT_EQ(res->headers.has("Content-Length"), !c.content_encoding.empty());
    }
}

TEST_P(HttpClientPaths, StreamCollectsTheBodyOfOtherStatuses) {
    TestServer server([](int fd, const SeenRequest&) { send_all(fd, response(404, "model not found\n")); });
    HttpClient client(options());
    int lines = 0;
    // With a 404 the callback must stay unused and the text must land in res->body, even though it
    // ends in a newline and would pass as a line.
    auto res = client.stream_lines(Ctx::background(), request("POST", server.url("/x"), "{}"),
                                   [&](std::string_view) { return ++lines, true; });
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "model not found\n");
    EXPECT_EQ(lines, 0);
}

TEST_P(HttpClientPaths, StreamDeliversEachLineBeforeTheAnswerEnds) {
    Latch first_line_seen;
    std::atomic<bool> seen_before_rest{false};
    TestServer server([&](int fd, const SeenRequest&) {
        // Holds one full line ended by CRLF, which must arrive as "a", and "he", the start of a
        // line that only the next chunk completes.
        send_all(fd, kChunkedHead + chunk("a\r\nhe"));
        // The rest is held back until the client has handed on the first line.
        seen_before_rest = first_line_seen.wait(5s);
        // Completes "hello", then a lone newline gives an empty line, and "last" has no newline at
        // all but must still be delivered when the answer ends.
        send_all(fd, chunk("llo\n") + chunk("\nlast") + chunk(""));
    });
    HttpClient client(options());
    std::vector<std::string> lines;
    auto res = client.stream_lines(Ctx::background(), request("POST", server.url("/x"), "{}"),
                                   [&](std::string_view line) {
                                       lines.emplace_back(line);
                                       first_line_seen.open();
                                       return true;
                                   });
    ASSERT_TRUE(res.ok()) << res.error().message();
    // False if the client held lines back until the answer was complete, because the handler's
    // wait would then have run out after 5 s.
    EXPECT_TRUE(seen_before_rest);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "hello", "", "last"}));
}

TEST_P(HttpClientPaths, CancelMidStreamAbortsAndClosesTheConnection) {
    // The answer never ends, so the call below can finish only through the cancel.
    TestServer server([](int fd, const SeenRequest&) { send_all(fd, kChunkedHead + chunk("first\n")); });
    HttpClient client(options());
    Ctx ctx = Ctx::background().with_cancel();
    Latch got_line;
    auto call = std::async(std::launch::async, [&] {
        return client.stream_lines(ctx, request("POST", server.url("/x"), "{}"), [&](std::string_view) {
            got_line.open();
            return true;
        });
    });
    // Cancelling before the first line would test a request still waiting for its headers instead
    // of one in the middle of its body.
    ASSERT_TRUE(got_line.wait(5s));
    ctx.cancel();
    ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
    auto res = call.get();
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), "Post \"" + server.url("/x") + "\": context canceled");
    // The rest of the answer may still come on this connection, so it cannot carry another request
    // and has to be closed.
    EXPECT_TRUE(server.wait_for_closes(1, 2s));
}

TEST_P(HttpClientPaths, ConsumerEndsTheStreamWithoutError) {
    // Both lines come in one chunk, so "two" is probably at hand when the consumer stops, and must
    // still not be delivered. The answer is left without an end.
    TestServer server([](int fd, const SeenRequest&) { send_all(fd, kChunkedHead + chunk("one\ntwo\n")); });
    HttpClient client(options());
    std::vector<std::string> lines;
    auto call = std::async(std::launch::async, [&] {
        return client.stream_lines(Ctx::background(), request("GET", server.url("/x")), [&](std::string_view l) {
            lines.emplace_back(l);
            // Returning false ends the stream; the call then succeeds with the status received,
            // unlike a cancel.
            return false;
        });
    });
    ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
    auto res = call.get();
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(lines, std::vector<std::string>{"one"});
    EXPECT_TRUE(server.wait_for_closes(1, 2s));
}

TEST_P(HttpClientPaths, TimeoutsNameWhatRanOut) {
    TestServer server([](int fd, const SeenRequest& req) {
        // "/body" gets headers and one line but no end; "/hang" gets nothing at all.
        if (req.target == "/body") send_all(fd, kChunkedHead + chunk("partial\n"));
    });
    struct Case {
        std::string path;
        // Zero means no limit. A zero ctx_timeout leaves the context without a deadline, and
        // with_timeout(0s) must not expire at once: the third case still waits for its context.
        Clock::duration client_timeout, ctx_timeout;
        std::string cause;
    };
    // The limit that runs out first names the cause. In the last case the context ends at 200 ms,
    // long before the client's 5 s, so the message has no Client.Timeout part.
    const Case cases[] = {
        {"/hang", 200ms, 0s, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
        {"/body", 300ms, 0s, "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
        {"/hang", 0s, 200ms, "context deadline exceeded"},
        {"/hang", 5s, 200ms, "context deadline exceeded"},
    };
    HttpClient base(options());
    int closes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        Ctx ctx = c.ctx_timeout > 0s ? Ctx::background().with_timeout(c.ctx_timeout) : Ctx::background();
        auto res = base.with_timeout(c.client_timeout).send(ctx, request("GET", server.url(c.path)));
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().message(), "Get \"" + server.url(c.path) + "\": " + c.cause);
        // The server's count is cumulative, so the expected number rises with each case: every
        // request that timed out must give up its connection.
        EXPECT_TRUE(server.wait_for_closes(++closes, 2s));
    }
}

TEST_P(HttpClientPaths, ConnectionRefusedReadsLikeGo) {
    // A bound socket that never listens keeps its port refusing for the whole test.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string hostport = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    auto res = HttpClient(options()).send(Ctx::background(), request("GET", "http://" + hostport + "/api/tags"));
    ::close(fd);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(),
              "Get \"http://" + hostport + "/api/tags\": dial tcp " + hostport + ": connect: connection refused");
}

TEST_P(HttpClientPaths, StreamLineLengthLimitMatchesGoScanner) {
    TestServer server([](int fd, const SeenRequest& req) {
        // The path carries the wanted line length: "/5" is answered with "ok" and a line of five
        // x.
        size_t n = std::stoul(req.target.substr(1));
        send_all(fd, response(200, "ok\n" + std::string(n, 'x') + "\n"));
    });
    HttpClient client(options());
    struct Case {
        size_t line;
        std::string error;  // empty: the line arrives
    };
    // The two sides of the limit: kMaxStreamLine - 1 characters still arrive, kMaxStreamLine fail.
    for (const Case& c : {Case{kMaxStreamLine - 1, ""}, Case{kMaxStreamLine, "bufio.Scanner: token too long"}}) {
        SCOPED_TRACE(c.line);
        std::vector<size_t> lines;
        auto res = client.stream_lines(Ctx::background(), request("GET", server.url("/" + std::to_string(c.line))),
                                       [&](std::string_view l) { return lines.push_back(l.size()), true; });
        if (c.error.empty()) {
            ASSERT_TRUE(res.ok()) << res.error().message();
            EXPECT_EQ(lines, (std::vector<size_t>{2, c.line}));
        } else {
            ASSERT_FALSE(res.ok());
            EXPECT_EQ(res.error().message(), c.error);
            // The short line before the overlong one was already delivered and stays so, though
            // the call fails.
            EXPECT_EQ(lines, std::vector<size_t>{2});
        }
    }
}

TEST_P(HttpClientPaths, ProxiesFromTheEnvironmentFollowGo) {
    TestServer proxy([](int fd, const SeenRequest&) { send_all(fd, response(200, "via proxy")); });
    TestServer origin([](int fd, const SeenRequest&) { send_all(fd, response(200, "direct")); });
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv env;
    // Clears what the machine running the test may have set, which could otherwise steer the cases
    // below.
    for (const char* name : {"no_proxy", "ALL_PROXY", "all_proxy"}) env.unset(name);
    env.set("HTTP_PROXY", proxy_url);

    // *.localhost names resolve to loopback inside curl, so nothing here leaves the machine.
    std::string named = "http://kw-origin.localhost:" + std::to_string(origin.port()) + "/x";
    struct Case {
        // An empty lower_proxy unsets http_proxy, whereas no_proxy is set even when empty.
        std::string url, lower_proxy, no_proxy, body;
    };
    const Case cases[] = {
        {named, "", "", "via proxy"},
        {named, "", "kw-origin.localhost", "direct"},
        // Go never proxies loopback addresses, whichever variable names the proxy.
        {origin.url("/x"), "", "", "direct"},
        {origin.url("/x"), proxy_url, "", "direct"},
    };
    // One client serves all the cases while the variables change between them, so it has to follow
    // the environment as it is at each request.
    HttpClient client(options());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " http_proxy=" + c.lower_proxy + " NO_PROXY=" + c.no_proxy);
        if (c.lower_proxy.empty())
            env.unset("http_proxy");
        else
            env.set("http_proxy", c.lower_proxy);
        env.set("NO_PROXY", c.no_proxy);
        auto res = client.send(Ctx::background(), request("GET", c.url));
        ASSERT_TRUE(res.ok()) << res.error().message();
        EXPECT_EQ(res->body, c.body);
    }
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A request to a proxy names the whole URL in its request line, not just the path.
    EXPECT_EQ(proxy.requests()[0].target, named);
}

TEST_P(HttpClientPaths, RedirectsAreFollowedUnlessTurnedOff) {
    TestServer server([](int fd, const SeenRequest& req) {
        // Location is only a path, so the client has to resolve it against the URL it asked for.
        if (req.target == "/old") send_all(fd, response(302, "", "Location: /new\r\n"));
        else send_all(fd, response(200, "at " + req.target));
    });
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow);
        ClientOptions o = options();
        o.follow_redirects = follow;
        auto res = HttpClient(o).send(Ctx::background(), request("GET", server.url("/old")));
        ASSERT_TRUE(res.ok()) << res.error().message();
        EXPECT_EQ(res->status, follow ? 200 : 302);
        EXPECT_EQ(res->body, follow ? "at /new" : "");
    }
}

TEST(PlainHttp, CarriesPlainHttpToAddressesWithoutProxyOrCredentials) {
    ScopedEnv env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);
    struct Case {
        std::string url;
        bool plain;
    };
    const Case cases[] = {
        {"http://127.0.0.1:11434/api/generate", true},
        {"http://localhost:11434", true},
        {"http://[::1]:8080/v1/chat/completions?x=1#frag", true},
        {"http://192.168.1.20:11434/api/tags", true},
        {"https://127.0.0.1:11434/api/tags", false},       // TLS is curl's
        {"http://ollama.lan:11434/api/tags", false},       // a name to resolve
        {"http://user:pw@127.0.0.1:11434/api/tags", false},  // credentials in the URL
        {"http://[fe80::1%25eth0]:11434/api/tags", false},  // a zone to pick the interface
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = parse_url(c.url);
        ASSERT_TRUE(url);
        // plain_target has a value exactly when the plain connections may carry the request.
        EXPECT_EQ(plain_target(request("GET", c.url), *url).has_value(), c.plain);
    }
    ClientRequest injected = request("GET", "http://127.0.0.1:1/");
    // Written out as it stands, this value would become a second header line, so the plain path
    // must turn the request down.
    injected.headers.set("X-A", "v\r\nX-B: w");
    EXPECT_FALSE(plain_target(injected, *parse_url(injected.url)));
    // With a proxy configured, only loopback stays off the proxy.
    env.set("HTTP_PROXY", "http://127.0.0.1:3128");
    EXPECT_FALSE(plain_target(request("GET", cases[3].url), *parse_url(cases[3].url)));
    EXPECT_TRUE(plain_target(request("GET", cases[0].url), *parse_url(cases[0].url)));
}

TEST(PlainHttp, AConnectionTheServerClosedWhileIdleIsNotReused) {
    // Answers, then closes without saying so; the next request must not fail on that socket.
    TestServer server([](int fd, const SeenRequest&) {
        send_all(fd, response(200, "once"));
        ::shutdown(fd, SHUT_RDWR);
    });
    HttpClient client;
    for (int i = 0; i < 3; ++i) {
        // Before request i the i earlier connections must be seen closed, so the client holds a
        // dead idle connection, not one about to die. The first round waits for 0 closes and goes
        // straight on.
        ASSERT_TRUE(server.wait_for_closes(i, 2s));
        auto res = client.send(Ctx::background(), request("POST", server.url("/x"), "{}"));
        ASSERT_TRUE(res.ok()) << res.error().message();
        EXPECT_EQ(res->body, "once");
    }
    EXPECT_EQ(server.accepted(), 3);
}

TEST(PlainHttp, AStreamEndedAtItsLastLineKeepsItsConnectionWhenTheAnswerEndsSoon) {
    // The consumer stops at "done"; what follows it decides whether the connection is kept.
    struct Case {
        const char* name;
        std::vector<std::string> after;  // written after the last line, a pause before each
        bool kept;
    };
    // Ends that follow within a few milliseconds must save the connection; one that takes over 200
    // ms must not.
    const std::vector<Case> cases = {
        {"end of the answer with the last line", {chunk("")}, true},
        {"end of the answer in pieces, a little later", {"0\r", "\n\r\n"}, true},
        {"lines after the last one, then the end", {chunk("extra\nmore\n") + chunk("")}, true},
        {"the end of the answer comes too late", {std::string("wait"), chunk("")}, false},
        {"no end of the answer at all", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server([&](int fd, const SeenRequest&) {
            send_all(fd, kChunkedHead + chunk("a\ndone\n"));
            for (const std::string& piece : c.after) {
                std::this_thread::sleep_for(1ms);
                // "wait" is a marker for the pause and is never sent.
                if (piece == "wait") std::this_thread::sleep_for(200ms);
                else send_all(fd, piece);
            }
        });
        HttpClient client;
        for (int i = 0; i < 3; ++i) {
            std::vector<std::string> lines;
            auto res = client.stream_lines(Ctx::background(), request("POST", server.url("/x"), "{}"),
                                           [&](std::string_view line) {
                                               lines.emplace_back(line);
                                               return line != "done";
                                           });
            ASSERT_TRUE(res.ok()) << res.error().message();
            EXPECT_EQ(lines, (std::vector<std::string>{"a", "done"}));
        }
        // Three requests share one connection if it is kept, otherwise each opens its own.
        EXPECT_EQ(server.accepted(), c.kept ? 1 : 3);
    }
}

}  // namespace
}  // namespace kw::net
