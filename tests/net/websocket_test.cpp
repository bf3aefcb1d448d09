// The server side of WebSocket connections against Beast's client and against raw frames, and
// the origin rule.

#include "net/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "net/http_server.h"
#include "support/raw_http.h"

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

// Every message comes back as text until "bye" or a failed read; then the server closes.
void echo_session(WebSocketConn& conn) {
    for (;;) {
        auto m = conn.read_message();
        if (!m || m->data == "bye") break;
        (void)conn.write_text(m->data);
    }
    (void)conn.close(1000, "done");
}

// A WebSocket endpoint that runs `session` on each accepted connection.
class WsServer {
public:
    explicit WsServer(std::function<void(WebSocketConn&)> session = echo_session)
        : server_("127.0.0.1:0", [session](Request& r, ResponseWriter& w) {
              auto conn = AcceptWebSocket(r, w);
              if (!conn) return reply_error(w, conn.error().message(), 400);
              session(**conn);
          }) {
        EXPECT_TRUE(server_.listen());
        thread_ = std::thread([this] { (void)server_.serve(); });
    }
    ~WsServer() {
        (void)server_.shutdown(Ctx::background().with_timeout(5s));
        thread_.join();
    }
    int port() const { return server_.port(); }

private:
    HttpServer server_;
    std::thread thread_;
};

TEST(WebSocket, EchoesLargeMessagesAndClosesCleanly) {
    WsServer echo;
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
    WsServer echo;
    WebSocketClient::Refusal refusal;
    Headers h;
    h.set("Sec-WebSocket-Version", "12");
    auto c = WebSocketClient::Dial("127.0.0.1", echo.port(), "/", h, 5s, &refusal);
    EXPECT_FALSE(c);
    EXPECT_EQ(refusal.status, 400);
    EXPECT_EQ(refusal.body, "unsupported WebSocket protocol version (only 13 is supported): \"12\"\n");
}

enum { kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA, kFin = 0x80 };

// A client frame as raw bytes, masked as clients must unless told otherwise; `claimed`
// overrides the length field (the payload is still sent as given).
std::string frame(int first, const std::string& payload, bool masked = true, uint64_t claimed = UINT64_MAX) {
    uint64_t len = claimed != UINT64_MAX ? claimed : payload.size();
    std::string out(1, static_cast<char>(first));
    const char mask_bit = masked ? '\x80' : 0;
    if (len < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(len));
    } else if (len <= 0xFFFF) {
        out += static_cast<char>(mask_bit | 126);
        for (int i = 1; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
    }
    if (!masked) return out + payload;
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    out.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
}

std::string close_payload(int code, const std::string& reason = "") {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// The server's frames after the 101 answer, one word each: "text:Hello", "pong:p",
// "close:1002 unmasked client frame".
std::string server_frames(const std::string& raw) {
    if (raw.rfind("HTTP/1.1 101", 0) != 0) return "no upgrade: " + raw.substr(0, 40);
    size_t p = raw.find("\r\n\r\n") + 4;
    std::string out;
    while (p + 2 <= raw.size()) {
        int op = raw[p] & 0x0F;
        uint64_t len = static_cast<unsigned char>(raw[p + 1]) & 0x7F;
        p += 2;
        if (len == 126) {
            len = (uint64_t(uint8_t(raw[p])) << 8) | uint8_t(raw[p + 1]);
            p += 2;
        }
        std::string payload = raw.substr(p, len);
        p += len;
        if (!out.empty()) out += ' ';
        if (op == kClose && payload.size() >= 2) {
            out += "close:" + std::to_string((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
            if (payload.size() > 2) out += " " + payload.substr(2);
        } else {
            out += std::string(op == kText ? "text" : op == kPong ? "pong" : op == kClose ? "close" : "other") + ":" +
                   payload;
        }
    }
    return out;
}

// Upgrades a raw connection, sends `frames` once the 101 answer is in (or right behind the
// request when `pipelined`) and returns all the server sent until it closed.
std::string raw_session(int port, const std::string& frames, bool pipelined) {
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (pipelined) return kw::testing::raw_exchange(port, upgrade + frames);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(upgrade.size())) {
        bool sent = false;
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5000) == 1) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            if (!sent && out.find("\r\n\r\n") != std::string::npos) {
                sent = true;
                for (size_t off = 0; off < frames.size();) {
                    ssize_t k = ::send(fd, frames.data() + off, frames.size() - off, MSG_NOSIGNAL);
                    if (k <= 0) break;
                    off += static_cast<size_t>(k);
                }
            }
        }
    }
    ::close(fd);
    return out;
}

TEST(WebSocket, FramesAreHeldToTheProtocol) {
    WsServer echo;
    const std::string bye = frame(kFin | kClose, close_payload(1000));
    const std::string nine_mib(9u << 20, 'a');
    struct Case {
        std::string name, frames, want;
        bool pipelined = false;
    };
    const std::vector<Case> cases = {
        {"ping inside a fragmented message",
         frame(kText, "Hel") + frame(kFin | kPing, "p") + frame(kFin | kCont, "lo") + bye,
         "pong:p text:Hello close:1000"},
        // Read together with the request, and still handed to the WebSocket.
        {"frames behind the upgrade request", frame(kFin | kText, "early") + bye, "text:early close:1000", true},
        {"character split between fragments", frame(kText, "\xE2\x82") + frame(kFin | kCont, "\xAC") + bye,
         "text:\xE2\x82\xAC close:1000"},
        {"registered close code", frame(kFin | kClose, close_payload(3000, "ok")), "close:3000"},
        {"unmasked client frame", frame(kFin | kText, "hi", false), "close:1002 unmasked client frame"},
        {"reserved bits", frame(kFin | 0x40 | kText, "hi"), "close:1002 reserved bits set"},
        {"bad opcode", frame(kFin | 0x3, "hi"), "close:1002 unknown opcode"},
        {"fragmented control frame", frame(kPing, "p"), "close:1002 fragmented control frame"},
        {"long control frame", frame(kFin | kPing, std::string(126, 'p')), "close:1002 control frame too long"},
        {"oversized length", frame(kFin | kBinary, "", true, uint64_t(1) << 63), "close:1009 message too big"},
        {"oversized message", frame(kBinary, nine_mib) + frame(kFin | kCont, "", true, 9u << 20),
         "close:1009 message too big"},
        {"continuation without a start", frame(kFin | kCont, "x"), "close:1002 continuation without a message"},
        {"invalid UTF-8", frame(kFin | kText, "ok\xFF"), "close:1007 invalid UTF-8 in text message"},
        {"invalid UTF-8 across fragments", frame(kText, "\xE2\x82") + frame(kFin | kCont, "("),
         "close:1007 invalid UTF-8 in text message"},
        {"text ending inside a character", frame(kFin | kText, "\xE2\x82"), "close:1007 invalid UTF-8 in text message"},
        {"surrogate", frame(kFin | kText, "\xED\xA0\x80"), "close:1007 invalid UTF-8 in text message"},
        {"one-byte close payload", frame(kFin | kClose, "\x03"), "close:1002 invalid close frame payload"},
        {"close code 1005", frame(kFin | kClose, close_payload(1005)), "close:1002 invalid close code"},
        {"close code 1015", frame(kFin | kClose, close_payload(1015)), "close:1002 invalid close code"},
        {"close code below 1000", frame(kFin | kClose, close_payload(999)), "close:1002 invalid close code"},
        {"unassigned close code", frame(kFin | kClose, close_payload(2000)), "close:1002 invalid close code"},
        {"close reason not UTF-8", frame(kFin | kClose, close_payload(1000, "\xC0\xAF")),
         "close:1007 invalid UTF-8 in close reason"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_frames(raw_session(echo.port(), c.frames, c.pipelined)), c.want) << c.name;
    }
}

TEST(WebSocket, CloseFromAnotherThreadEndsABlockedRead) {
    std::promise<std::string> reader_end;
    WsServer server([&](WebSocketConn& conn) {
        std::promise<void> first;
        std::thread reader([&] {
            auto m = conn.read_message();
            first.set_value();
            while (m) m = conn.read_message();
            reader_end.set_value(m.error().message());
        });
        first.get_future().wait();
        EXPECT_TRUE(conn.close(4000, "bye"));
        reader.join();
    });
    auto c = WebSocketClient::Dial("127.0.0.1", server.port(), "/", {}, 5s);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->write_text("go", 5s));
    auto m = (*c)->read(5s);  // answers the server's close
    ASSERT_FALSE(m);
    EXPECT_EQ((*c)->close_code(), 4000);
    EXPECT_EQ((*c)->close_reason(), "bye");
    auto end = reader_end.get_future();
    ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
    // Whichever side took the peer's answer, the blocked read ended on the close.
    std::string why = end.get();
    EXPECT_TRUE(why == "websocket: peer closed with status 4000" || why == "websocket: connection closed") << why;
}

}  // namespace
}  // namespace kw::net
