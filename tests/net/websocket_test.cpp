// The server side of WebSocket connections against Beast's client, and the origin rule.

#include "net/websocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/http_server.h"

namespace kw::net {
namespace {

using namespace std::chrono_literals;

Status origin_of(const std::string& origin, const std::string& host) {
    Request r;
    if (!origin.empty()) r.headers.set("Origin", origin);
    r.host = host;
    return CheckSameOrigin(r);
}

TEST(WebSocket, SameOriginRule) {
    EXPECT_TRUE(origin_of("", "localhost:8080"));
    EXPECT_TRUE(origin_of("http://localhost:8080", "localhost:8080"));
    EXPECT_TRUE(origin_of("https://LOCALHOST:8080/", "localhost:8080"));
    EXPECT_FALSE(origin_of("http://localhost:9090", "localhost:8080"));
    auto st = origin_of("http://evil.example", "localhost:8080");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "request Origin \"http://evil.example\" is not authorized for Host \"localhost:8080\"");
    EXPECT_FALSE(origin_of("null", "localhost:8080"));
}

// An echo endpoint: every message comes back as text, then the server closes.
class EchoServer {
public:
    EchoServer()
        : server_("127.0.0.1:0", [](Request& r, ResponseWriter& w) {
              auto conn = AcceptWebSocket(r, w);
              if (!conn) return reply_error(w, conn.error().message(), 400);
              for (;;) {
                  auto m = (*conn)->read_message();
                  if (!m || m->data == "bye") break;
                  (void)(*conn)->write_text(m->data);
              }
              (void)(*conn)->close(1000, "done");
          }) {
        EXPECT_TRUE(server_.listen());
        thread_ = std::thread([this] { (void)server_.serve(); });
    }
    ~EchoServer() {
        (void)server_.shutdown(Ctx::background().with_timeout(5s));
        thread_.join();
    }
    int port() const { return server_.port(); }

private:
    HttpServer server_;
    std::thread thread_;
};

TEST(WebSocket, EchoesLargeMessagesAndClosesCleanly) {
    EchoServer echo;
    auto c = WebSocketClient::Dial("127.0.0.1", echo.port(), "/", {}, 5s);
    ASSERT_TRUE(c) << c.error().message();
    std::string big(200000, 'x');
    for (const std::string& msg : {std::string("hi"), std::string(300, 'y'), big}) {
        ASSERT_TRUE((*c)->write_text(msg, 5s));
        auto m = (*c)->read(5s);
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(m->data, msg);
    }
    ASSERT_TRUE((*c)->write_text("bye", 5s));
    auto m = (*c)->read(5s);
    ASSERT_FALSE(m);
    EXPECT_EQ((*c)->close_code(), 1000);
    EXPECT_EQ((*c)->close_reason(), "done");
}

TEST(WebSocket, PlainRequestIsRefused) {
    EchoServer echo;
    WebSocketClient::Refusal refusal;
    Headers h;
    h.set("Sec-WebSocket-Version", "12");
    auto c = WebSocketClient::Dial("127.0.0.1", echo.port(), "/", h, 5s, &refusal);
    EXPECT_FALSE(c);
    EXPECT_EQ(refusal.status, 400);
    EXPECT_EQ(refusal.body, "unsupported WebSocket protocol version (only 13 is supported): \"12\"\n");
}

}  // namespace
}  // namespace kw::net
