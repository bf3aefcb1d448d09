/*
 * Drives the HTTP server over real loopback sockets. Running starts a server on a free port with
 * its serve loop on a second thread, and stops it when the test ends or calls finish(). Tests that
 * need only an answer use the http helper; those about timing, partial requests or dropped
 * connections write to a raw socket and read with read_until. Handlers run on the server's side
 * while the test thread watches, so the two meet through atomics or a condition variable, and
 * handlers that block have to be released before their clients can be joined.
 */
#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "net/middleware.h"
#include "support/raw_http.h"

namespace kw::net {
namespace {

using namespace std::chrono_literals;
using kw::testing::connect_tcp;
using kw::testing::http;
using kw::testing::parse_response;
using kw::testing::raw_exchange;

// Runs a server on a loopback port for the life of the object.
class Running {
public:
    // listen() runs here, before the thread starts, so port() is known and clients can connect as
    // soon as the constructor returns. Port 0 lets the system pick a free one.
    explicit Running(Handler h, ServerOptions opts = {}) : server_("127.0.0.1:0", std::move(h), opts) {
        EXPECT_TRUE(server_.listen().ok());
        // Started in the body, when all members exist, including `outcome_`, which is declared
        // after the thread and written by it.
        thread_ = std::thread([this] { outcome_ = server_.serve(); });
    }
    ~Running() {
        // False once finish() has joined the thread, so the server is not shut down twice.
        if (thread_.joinable()) {
            (void)server_.shutdown(Ctx::background().with_timeout(2s));
            thread_.join();
        }
    }
    int port() const { return server_.port(); }
    HttpServer& server() { return server_; }
    // Shuts down within the limits of `ctx` and then waits for serve() to return. Call it at most
    // once, because joining a thread a second time throws.
    Status finish(const Ctx& ctx) {
        Status st = server_.shutdown(ctx);
        thread_.join();
        return st;
    }
    // Read it only after finish(): until the join, the serving thread may still be writing it.
    const Status& outcome() const { return outcome_; }

private:
    HttpServer server_;
    std::thread thread_;
    Status outcome_;
};

// Opens a plain connection and sends nothing, which leaves the test free to send part of a request
// or none. The caller closes the descriptor.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Reads until `needle` shows up or the time runs out.
std::string read_until(int fd, const std::string& needle, std::chrono::milliseconds timeout) {
    std::string got;
    auto until = Clock::now() + timeout;
    char buf[4096];
    while (got.find(needle) == std::string::npos && Clock::now() < until) {
        // A short receive timeout brings the loop back to its deadline check every 50ms even when
        // nothing arrives.
        timeval tv{0, 50000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The peer closed the connection. A timeout gives -1 instead and the loop goes on. In
        // every case the caller gets what was read, so it has to check for the needle itself.
        if (n == 0) break;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Client and handler move in lockstep: the handler sends piece 0 and waits for `released` to pass
// 0, the client reads it and raises the count to 1, and only then is piece 1 written. A wrapper
// that held output back would leave the client waiting for a piece the handler has already
// written.
TEST(HttpServer, StreamedPiecesReachTheClientThroughEveryWrapper) {
    std::mutex mu;
    std::condition_variable cv;
    int released = 0;
    Handler h = [&](Request&, ResponseWriter& w) {
        w.header().set("Content-Type", "text/event-stream");
        for (int i = 0; i < 3; ++i) {
            w.write("data: piece" + std::to_string(i) + "\n\n");
            w.flush();
            std::unique_lock lock(mu);
            // The limit keeps the handler from blocking forever if the client's side fails.
            cv.wait_for(lock, 5s, [&] { return released > i; });
        }
    };
    Running s(with_slow_log(with_request_log(h)));
    int fd = connect_to(s.port());
    std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, req.data(), req.size(), 0);
    // Each piece arrives while the handler is still blocked before the next one.
    for (int i = 0; i < 3; ++i) {
        std::string got = read_until(fd, "piece" + std::to_string(i), 5s);
        EXPECT_NE(got.find("piece" + std::to_string(i)), std::string::npos) << i;
        std::lock_guard lock(mu);
        ++released;
        cv.notify_all();
    }
    EXPECT_NE(read_until(fd, "0\r\n\r\n", 5s).find("0\r\n\r\n"), std::string::npos);  // chunked end
    close(fd);
}

TEST(HttpServer, ClientHangupCancelsTheRequestContext) {
    std::atomic<bool> cancelled{false};
    // wait_for returns true when the context ended and false when the ten seconds simply ran out,
    // so only a real cancellation sets the flag.
    Handler h = [&](Request& r, ResponseWriter&) { cancelled = r.ctx.wait_for(10s); };
    Running s(h);
    int fd = connect_to(s.port());
    std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, req.data(), req.size(), 0);
    // Gives the request time to reach the handler before the connection goes away.
    std::this_thread::sleep_for(100ms);
    close(fd);
    // Waits about three seconds at most, well short of the handler's ten.
    for (int i = 0; i < 300 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cancelled);
}

TEST(HttpServer, KeepAliveAndPipelining) {
    Handler h = [](Request& r, ResponseWriter& w) { w.write(r.path); };
    Running s(h);
    // Both requests go out in a single write. Only the second asks to close, so the first must
    // leave the connection open, and the exchange ends after the second answer.
    std::string two = "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string raw = raw_exchange(s.port(), two);
    EXPECT_NE(raw.find("/one"), std::string::npos);
    EXPECT_NE(raw.find("/two"), std::string::npos);
}

TEST(HttpServer, MalformedAndOversizedRequestsDoNotStopServing) {
    Handler h = [](Request&, ResponseWriter& w) { w.write("ok"); };
    ServerOptions opts;
    opts.max_header_bytes = 4096;
    Running s(h, opts);
    EXPECT_EQ(parse_response(raw_exchange(s.port(), "NOT HTTP AT ALL\r\n\r\n")).status, 400);
    // The 8192-byte value alone is twice the limit of 4096 set above.
    std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n";
    EXPECT_EQ(parse_response(raw_exchange(s.port(), huge)).status, 431);
    EXPECT_EQ(http(s.port(), "GET", "/").body, "ok");
}

TEST(HttpServer, SlowHeadersAreDropped) {
    Handler h = [](Request&, ResponseWriter& w) { w.write("ok"); };
    ServerOptions opts;
    opts.read_header_timeout = 200ms;
    Running s(h, opts);
    int fd = connect_to(s.port());
    // Exactly the 16 bytes of the request line. The blank line that ends the headers never
    // follows, so the header timeout has to act.
    send(fd, "GET / HTTP/1.1\r\n", 16, 0);
    // The needle is not expected to appear, so this reads until the server closes or three seconds
    // pass.
    std::string got = read_until(fd, "never", 3s);
    EXPECT_EQ(got, "");  // closed without an answer
    close(fd);
    EXPECT_EQ(http(s.port(), "GET", "/").body, "ok");
}

TEST(HttpServer, ShutdownWaitsForRunningRequestsThenGivesUpAtTheDeadline) {
    // Tells the test thread that the request is inside the handler. Shutting down earlier could
    // find nothing to wait for.
    std::atomic<int> phase{0};
    Handler h = [&](Request& r, ResponseWriter& w) {
        phase = 1;
        // Finishes on its own after 300 ms, or when cancelled.
        r.ctx.wait_for(r.path == "/short" ? 300ms : 30s);
        w.write(r.ctx.done() ? "cancelled" : "done");
    };
    {
        Running s(h);
        std::thread client([&] { EXPECT_EQ(http(s.port(), "GET", "/short").body, "done"); });
        while (phase == 0) std::this_thread::sleep_for(5ms);
        Status st = s.finish(Ctx::background().with_timeout(5s));
        EXPECT_TRUE(st.ok());
        // serve() ends with this fixed error after an orderly shutdown, so it marks the normal end
        // and not a failure.
        EXPECT_EQ(s.outcome().error().message(), kServerClosed);
        client.join();
    }
    // Reset, or the wait in the second half would pass on the value left by the first.
    phase = 0;
    {
        Running s(h);
        std::string body;
        std::thread client([&] { body = http(s.port(), "GET", "/long").body; });
        while (phase == 0) std::this_thread::sleep_for(5ms);
        // The handler would wait 30 seconds and the deadline is 200ms, so shutdown reports the
        // deadline and the running request is cancelled.
        Status st = s.finish(Ctx::background().with_timeout(200ms));
        EXPECT_EQ(st.error().message(), "context deadline exceeded");
        client.join();
        EXPECT_EQ(body, "cancelled");  // the handler saw its context end
    }
}

// Kept-alive connections waiting for their next request end as soon as shutdown begins,
// whether they wait after a first request or before any, while a request in its handler
// (held here until both have ended) is waited for and its answer still arrives whole.
TEST(HttpServer, ShutdownEndsIdleConnectionsAtOnceAndFinishesRunningOnes) {
    std::atomic<bool> running{false}, release{false};
    Handler h = [&](Request& r, ResponseWriter& w) {
        if (r.path == "/held") {
            running = true;
            // Gives up after about ten seconds, so a failed test does not hang on the held
            // request.
            for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(5ms);
        }
        w.write("ok " + r.path);
    };
    Running s(h);
    int after_one = connect_to(s.port());
    std::string req = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(after_one, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    ASSERT_NE(read_until(after_one, "ok /first", 5000ms).find("ok /first"), std::string::npos);
    // Connected but silent, which makes it the case of a connection that waits before any request.
    int never_asked = connect_to(s.port());
    std::string held_answer;
    std::thread held([&] { held_answer = http(s.port(), "GET", "/held").body; });
    while (!running) std::this_thread::sleep_for(5ms);

    // finish() blocks until the held request is done, so it needs its own thread while this one
    // watches the idle connections.
    std::thread stopper([&] { EXPECT_TRUE(s.finish(Ctx::background().with_timeout(10s)).ok()); });
    for (int fd : {after_one, never_asked}) {
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte;
        // recv returns 0 only for an orderly close; running into the five-second limit would
        // return -1. `release` is still false here, so the close cannot be a result of the held
        // request ending.
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed by the server, not timed out here
    }
    release = true;
    stopper.join();
    held.join();
    EXPECT_EQ(held_answer, "ok /held");
    close(after_one);
    close(never_asked);
}

TEST(HttpServer, AThrowingHandlerGetsA500AndServingGoesOn) {
    Handler h = [](Request& r, ResponseWriter& w) {
        if (r.path == "/throw") {
            w.header().set("X-Partial", "1");
            w.write("half an answer");  // buffered, never sent: the 500 replaces it
            throw std::runtime_error("boom");
        }
        if (r.path == "/throw-late") {
            w.write("streamed");
            // Sends the status line and the first piece, after which the answer can no longer be
            // turned into a 500.
            w.flush();
            throw std::runtime_error("late boom");
        }
        w.write("ok");
    };
    Running s(h);
    auto failed = http(s.port(), "GET", "/throw");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "internal server error\n");
    EXPECT_EQ(failed.header("x-partial"), "");
    // After the answer began, the connection is cut instead: no complete-looking answer.
    auto late = parse_response(raw_exchange(s.port(), "GET /throw-late HTTP/1.1\r\nHost: x\r\n\r\n", 3s));
    // The zero-length chunk that ends a chunked body must be missing, since it is how a client
    // tells a complete answer from one cut short.
    EXPECT_EQ(late.raw.find("0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(http(s.port(), "GET", "/").body, "ok");
}

TEST(HttpServer, RequestsWithoutHostAreRefused) {
    Running s([](Request&, ResponseWriter& w) { w.write("ok"); });
    auto r = parse_response(raw_exchange(s.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "400 Bad Request: missing required Host header\n");
    // HTTP/1.0 does not require a Host header, so the same request without it is served.
    EXPECT_EQ(parse_response(raw_exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")).body, "ok");
}

TEST(HttpServer, ConnectionsBeyondTheCapAreRefusedPolitely) {
    std::atomic<bool> release{false};
    Handler h = [&](Request&, ResponseWriter& w) {
        while (!release) std::this_thread::sleep_for(5ms);
        w.write("ok");
    };
    ServerOptions opts;
    opts.max_connections = 2;
    Running s(h, opts);
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i)
        holders.emplace_back([&] { EXPECT_EQ(http(s.port(), "GET", "/").body, "ok"); });
    std::this_thread::sleep_for(200ms);  // both are inside the handler now
    // Both slots are taken by handlers that wait for `release`, so this third connection goes over
    // the cap and is answered without reaching the handler.
    auto refused = http(s.port(), "GET", "/");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "too many connections\n");
    release = true;
    for (auto& t : holders) t.join();
    // Shows that the finished connections gave their slots back.
    EXPECT_EQ(http(s.port(), "GET", "/").body, "ok");
}

TEST(HttpServer, OneClientAddressCannotTakeEverySlot) {
    std::atomic<bool> release{false};
    Handler h = [&](Request&, ResponseWriter& w) {
        while (!release) std::this_thread::sleep_for(5ms);
        w.write("ok");
    };
    ServerOptions opts;
    opts.max_connections_per_client = 2;
    Running s(h, opts);
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        // The last argument is the address the client connects from, which is what this limit
        // counts by.
        held.push_back(connect_tcp("127.0.0.1", s.port(), "127.0.0.1"));
        std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        send(held.back(), req.data(), req.size(), 0);
    }
    std::this_thread::sleep_for(200ms);
    int third = connect_tcp("127.0.0.1", s.port(), "127.0.0.1");
    EXPECT_NE(read_until(third, "too many connections", 5s).find("503"), std::string::npos);
    close(third);
    // Another address (all of 127.0.0.0/8 is this machine's) is still served meanwhile.
    int other = connect_tcp("127.0.0.1", s.port(), "127.0.0.2");
    ASSERT_GE(other, 0);
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(other, req.data(), req.size(), 0);
    // The handler of the other connection waits on the same flag, so it has to be set before its
    // answer is read.
    release = true;
    EXPECT_NE(read_until(other, "ok", 5s).find("200 OK"), std::string::npos);
    close(other);
    for (int fd : held) close(fd);
}

TEST(HttpServer, TheHeaderGateDecidesBeforeAnyBodyIsRead) {
    std::atomic<int> handled{0};
    Handler h = [&](Request& r, ResponseWriter& w) {
        ++handled;
        w.write(std::to_string(r.body.size()));
    };
    ServerOptions opts;
    // The first field of the verdict says the gate has answered the request itself; the second is
    // the largest body accepted otherwise, here 1000 bytes.
    opts.header_gate = [](Request& r, ResponseWriter& w) {
        if (r.path == "/closed") {
            reply_error(w, "unauthorized", 401);
            return HeaderVerdict{true, 0};
        }
        return HeaderVerdict{false, 1000};
    };
    Running s(h, opts);
    // The chunked row has no declared length, so the limit must be applied while reading: 3e8 is
    // 1000 in hexadecimal, and one more byte makes 1001. The last row sends exactly 1000 and
    // passes.
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        // The client declares a huge body and sends none of it: the answer comes anyway.
        {"refused", "POST /closed HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n", 401, "unauthorized\n"},
        {"declared too long", "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n", 413,
         "request body too large\n"},
        {"chunked too long",
         "POST /open HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') +
             "\r\n1\r\nb\r\n0\r\n\r\n",
         413, "request body too large\n"},
        {"within the limit", "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
             std::string(1000, 'a'), 200, "1000"},
    };
    for (const auto& c : cases) {
        auto got = parse_response(raw_exchange(s.port(), c.request, 5s));
        EXPECT_EQ(got.status, c.status) << c.what;
        EXPECT_EQ(got.body, c.body) << c.what;
    }
    // Only the request within the limit may reach the handler; the other three are answered before
    // it.
    EXPECT_EQ(handled, 1);
}

TEST(HttpServer, AClientThatStopsReadingIsDroppedAtTheWriteDeadline) {
    std::atomic<bool> write_failed{false};
    // Writes until a write or flush fails. The failure flag ends this loop and is also what the
    // test thread waits for.
    Handler h = [&](Request&, ResponseWriter& w) {
        std::string piece(64 * 1024, 'x');
        for (int i = 0; i < 4096 && !write_failed; ++i)  // 256 MiB: far beyond any socket buffer
            if (w.write(piece) != piece.size() || !w.flush()) write_failed = true;
    };
    ServerOptions opts;
    // Bounds how long a write may wait for a client that takes nothing. The test allows about ten
    // seconds for the failure to show.
    opts.write_timeout = 300ms;
    Running s(h, opts);
    int fd = connect_to(s.port());
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, req.data(), req.size(), 0);
    for (int i = 0; i < 200 && !write_failed; ++i) std::this_thread::sleep_for(50ms);  // never reads
    EXPECT_TRUE(write_failed);
    close(fd);
}

TEST(HttpServer, ListenErrorsReadLikeGo) {
    // Stays alive to the end of the test, so its port is still taken when the second server asks
    // for the same address.
    HttpServer first("127.0.0.1:0", [](Request&, ResponseWriter&) {});
    ASSERT_TRUE(first.listen().ok());
    std::string addr = "127.0.0.1:" + std::to_string(first.port());
    HttpServer second(addr, [](Request&, ResponseWriter&) {});
    EXPECT_EQ(second.listen().error().message(), "listen tcp " + addr + ": bind: address already in use");
}

}  // namespace
}  // namespace kw::net
