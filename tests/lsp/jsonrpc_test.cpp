// The framing reader as a parser of untrusted bytes, and the message envelope.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lsp/jsonrpc.h"

namespace kw::lsp {
namespace {

// Hands out `data` at most `chunk` bytes per read, as a pipe may.
ByteSource source_of(const std::string& data, size_t chunk) {
    // The position sits behind a shared_ptr so that copies of the returned function go on reading
    // at one place. The data is captured by value, which lets callers pass a temporary.
    auto pos = std::make_shared<size_t>(0);
    return [data, chunk, pos](char* buf, size_t n) -> Result<size_t> {
        // Once the data is used up this is 0, which the reader takes as the end of the stream.
        size_t take = std::min({n, chunk, data.size() - *pos});
        std::copy_n(data.data() + *pos, take, buf);
        *pos += take;
        return take;
    };
}

// What a reader yields until its first error: the bodies, then "error: <text>".
std::vector<std::string> read_all(const std::string& data, size_t chunk, size_t max_body = kMaxMessageBytes) {
    FrameReader reader(source_of(data, chunk), max_body);
    std::vector<std::string> out;
    std::string body;
    for (;;) {
        // The loop ends only through an error, so even a clean stream leaves a last entry, "error:
        // EOF". The same body string is passed in each time, so next must replace what the
        // previous message left there.
        Status st = reader.next(body);
        if (!st) {
            out.push_back("error: " + st.error().message());
            return out;
        }
        out.push_back(body);
    }
}

TEST(LspFraming, ReaderTable) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> want;
        size_t max_body = kMaxMessageBytes;
    };
    // A valid length and body follow the filler, so a reader without a limit on the header block
    // would accept this input.
    const std::string long_header_block = [] {
        std::string s;
        while (s.size() <= kMaxHeaderBytes) s += "X-Filler: yyyyyyyyyyyyyyyyyyyy\r\n";
        return s + "Content-Length: 2\r\n\r\n{}";
    }();
    // Plain EOF is reported only when the stream ends between messages; an end within a header or
    // a body is "unexpected EOF". The cap is held against the announced length: 101 is refused
    // although just two body bytes follow, where reading first would have reported a cut-off body.
    // The header limit also has to work inside a line, since the last case never sends a line
    // feed.
    const Case cases[] = {
        {"two messages, other headers, any case and spacing",
         "Content-Length: 2\r\n\r\n{}content-type: x\r\n  CONTENT-LENGTH :  7 \r\n\r\n{\"a\":1}",
         {"{}", "{\"a\":1}", "error: EOF"}},
        {"bare line feeds and a header without a colon", "Junk\nContent-Length: 3\n\n[1]", {"[1]", "error: EOF"}},
        {"empty stream", "", {"error: EOF"}},
        {"length that is not a number", "Content-Length: abc\r\n\r\n{}",
         {"error: lsp: bad Content-Length \"abc\": strconv.Atoi: parsing \"abc\": invalid syntax"}},
        {"empty length", "Content-Length:\r\n\r\n{}",
         {"error: lsp: bad Content-Length \"\": strconv.Atoi: parsing \"\": invalid syntax"}},
        {"negative length", "Content-Length: -5\r\n\r\n{}", {"error: lsp: bad Content-Length \"-5\": negative length"}},
        {"length beyond 64 bits", "Content-Length: 99999999999999999999\r\n\r\n",
         {"error: lsp: bad Content-Length \"99999999999999999999\": strconv.Atoi: parsing \"99999999999999999999\": "
          "value out of range"}},
        {"body above the cap", "Content-Length: 101\r\n\r\n{}",
         {"error: lsp: message of 101 bytes exceeds the limit of 100 bytes"}, 100},
        {"no length before the empty line", "Content-Type: x\r\n\r\n{}", {"error: lsp: message with no Content-Length header"}},
        {"header end missing", "Content-Length: 2\r\n", {"error: unexpected EOF"}},
        {"header line cut short", "Content-Len", {"error: unexpected EOF"}},
        {"body cut short", "Content-Length: 10\r\n\r\n{\"a\"", {"error: unexpected EOF"}},
        {"header block that never ends", long_header_block, {"error: lsp: header block longer than 16384 bytes"}},
        {"header line that never ends", "Content-Length: 2" + std::string(40000, ' '),
         {"error: lsp: header block longer than 16384 bytes"}},
    };
    for (const auto& c : cases) {
        // One byte per read splits every token and line ending, and 7 cuts at arbitrary places.
        // With 1 MiB a single read can carry more than one message, and the reader must keep the
        // surplus for the next call.
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
            EXPECT_EQ(read_all(c.input, chunk, c.max_body), c.want) << c.name << " (chunk " << chunk << ")";
        }
    }
}

TEST(LspFraming, AnnouncedLengthAllocatesOnlyWhatArrives) {
    // A header that promises 60 MiB and then stops costs the bytes that came, not the promise.
    FrameReader reader(source_of("Content-Length: 62914560\r\n\r\n{\"partial\"", 1 << 20));
    std::string body;
    Status st = reader.next(body);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unexpected EOF");
    // The length passes the default cap, so the failure comes from the missing bytes. The capacity
    // shows that the buffer grew with the data and was not reserved up front.
    EXPECT_LT(body.capacity(), size_t{1} << 20);
}

TEST(LspFraming, FramedMessagesReadBackWhole) {
    std::string stream;
    // The reader doesn't look inside a body: the long one is not JSON and the last is empty. The
    // emoji checks that the length counts bytes, since a count of characters would end that body
    // too early and spoil the next header.
    std::vector<std::string> bodies = {"{}", std::string(200000, 'x'), "{\"text\":\"😀\\r\\n\"}", ""};
    for (const auto& b : bodies) append_frame(stream, b);
    EXPECT_EQ(stream.substr(0, 22), "Content-Length: 2\r\n\r\n{");
    // The long body takes dozens of reads at this chunk size, and the frame boundaries fall at odd
    // places within the chunks.
    auto got = read_all(stream, 4093);
    bodies.push_back("error: EOF");
    EXPECT_EQ(got, bodies);
}

TEST(LspFraming, Envelopes) {
    auto note = decode_envelope(R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"x"}})");
    ASSERT_TRUE(note);
    // The absent id is what tells a notification from a request.
    EXPECT_FALSE(note->id);
    EXPECT_EQ(note->params["uri"], "x");

    auto request = decode_envelope(R"({"jsonrpc":"2.0","id":"s1","method":"workspace/configuration"})");
    ASSERT_TRUE(request);
    // An id may be a string as well as a number and is kept as it came, because the reply has to
    // repeat it.
    EXPECT_EQ(*request->id, "s1");

    auto failed = decode_envelope(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"no such method"}})");
    ASSERT_TRUE(failed && failed->error);
    EXPECT_EQ(failed->error->text(), "lsp error -32601: no such method");

    // Go's decoder takes invalid UTF-8 as U+FFFD; so does this one.
    auto latin1 = decode_envelope("{\"id\":1,\"result\":\"caf\xE9\"}");
    ASSERT_TRUE(latin1);
    // The single byte E9 becomes the three bytes of U+FFFD, and the message is still accepted.
    EXPECT_EQ(latin1->result, "caf\xEF\xBF\xBD");

    // The three fail at different depths: text that is not JSON, JSON that is not an object, and
    // an object with a field of the wrong type.
    const std::pair<std::string, std::string> bad[] = {
        {"xyz", "lsp: decode message: invalid character 'x' looking for beginning of value"},
        {"[1]", "lsp: decode message: json: cannot unmarshal array into Go value of type lsp.envelope"},
        {R"({"id":1,"method":5})",
         "lsp: decode message: json: cannot unmarshal number into Go struct field envelope.method of type string"},
    };
    for (const auto& [body, want] : bad) {
        auto e = decode_envelope(body);
        ASSERT_FALSE(e) << body;
        EXPECT_EQ(e.error().message(), want);
    }

    // The keys come out sorted by name, which makes the exact text comparable.
    EXPECT_EQ(encode_request(3, "textDocument/hover", {{"a", 1}}),
              R"({"id":3,"jsonrpc":"2.0","method":"textDocument/hover","params":{"a":1}})");
    // A null result is written out and not left off, since a JSON-RPC reply needs either a result
    // or an error.
    EXPECT_EQ(encode_reply("s1", nullptr), R"({"id":"s1","jsonrpc":"2.0","result":null})");
    // Text with invalid UTF-8 (a file read from disk) goes out instead of failing.
    EXPECT_EQ(encode_notification("n", {{"text", "caf\xE9"}}), "{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":{\"text\":\"caf\xEF\xBF\xBD\"}}");
}

}  // namespace
}  // namespace kw::lsp
