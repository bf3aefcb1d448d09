#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mcpclient/jsonrpc.h"

namespace kw::mcpclient {
namespace {

// Hands out `text` a few bytes at a time, as a pipe may.
ByteSource trickle(std::string text, size_t step = 3) {
    auto pos = std::make_shared<size_t>(0);
    return [text = std::move(text), pos, step](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min({n, step, text.size() - *pos});
        std::memcpy(buf, text.data() + *pos, k);
        *pos += k;
        return k;
    };
}

// As `trickle`, failing every other read with "interrupted", as a reader whose wait was
// cut short sees.
ByteSource interrupting(std::string text) {
    auto inner = trickle(std::move(text));
    auto odd = std::make_shared<bool>(false);
    return [inner, odd](char* buf, size_t n) -> Result<size_t> {
        *odd = !*odd;
        if (*odd) return Error("interrupted");
        return inner(buf, n);
    };
}

// Every message until the stream ends, then the error that ended it; "interrupted" only
// means reading on.
std::vector<std::string> read_all(ByteSource source, size_t max = kMaxMessageBytes) {
    MessageReader reader(std::move(source), max);
    std::vector<std::string> out;
    for (;;) {
        std::string body;
        if (Status st = reader.next(body); !st) {
            if (st.error().message() == "interrupted") continue;
            out.push_back("error: " + st.error().message());
            return out;
        }
        out.push_back(body);
    }
}

TEST(MessageReader, ReadsLinesAndFramedMessages) {
    struct Case {
        std::string input;
        std::vector<std::string> want;
        size_t max = kMaxMessageBytes;
    };
    const std::vector<Case> cases = {
        {"{\"a\":1}\n{\"b\":2}\r\n\n  \n{\"c\":3}\n", {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "error: EOF"}},
        {"Content-Length: 7\r\n\r\n{\"a\":1}{\"b\":2}\ncontent-length:7\r\nContent-Type: x\r\n\r\n{\"c\":3}",
         {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "error: EOF"}},
        {"{\"a\":1", {"error: unexpected EOF"}},
        {"Content-Length: 10\r\n\r\n{\"a\"", {"error: unexpected EOF"}},
        {"Content-Length: x\r\n\r\n{}",
         {"error: mcpclient: bad Content-Length \"x\": strconv.Atoi: parsing \"x\": invalid syntax"}},
        {"Content-Length: 0\r\n\r\n", {"error: mcpclient: message with no Content-Length header"}},
        {std::string(100, 'x') + "\n", {"error: mcpclient: message exceeds the limit of 64 bytes"}, 64},
        {"Content-Length: 999999999999\r\n\r\n", {"error: mcpclient: message exceeds the limit of 64 bytes"}, 64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_all(trickle(c.input), c.max), c.want) << c.input;
        // A read cut short anywhere, even inside a message, loses nothing.
        EXPECT_EQ(read_all(interrupting(c.input), c.max), c.want) << c.input;
    }
}

TEST(Envelope, EncodesLinesAndDecodesReplies) {
    EXPECT_EQ(encode_request(7, "tools/list", nlohmann::json::object()),
              "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/list\",\"params\":{}}\n");
    EXPECT_EQ(encode_notification("notifications/initialized", nullptr),
              "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    auto e = decode_envelope(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad"}})");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e->id, 3);
    EXPECT_EQ(e->error->text(), "mcp error -32602: bad");
    for (const char* bad : {"[1]", "{\"id\":[1]}", "nope"})
        EXPECT_TRUE(decode_envelope(bad).error().message().starts_with("mcpclient: decode message: ")) << bad;
}

}  // namespace
}  // namespace kw::mcpclient
