#pragma once
// JSON-RPC 2.0 messages with the language server protocol's framing: a header block of
// "Name: value" lines ending in an empty line, of which only Content-Length counts, then
// exactly that many bytes of JSON.
//
// The reader parses bytes from another program, so it trusts none of them: a length that
// is not a number, negative or beyond kMaxMessageBytes, a header block that never ends, or
// a stream that stops early each give an error, never a crash, and memory grows only with
// the bytes that actually arrive.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/jsonrpc.h"

namespace kw::lsp {

inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;
inline constexpr size_t kMaxHeaderBytes = 16 << 10;

// Fills `buf` with up to `n` bytes; 0 at the end of the stream.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// Appends the framed message: the Content-Length header, an empty line, the body.
void append_frame(std::string& out, std::string_view body);

class FrameReader {
public:
    explicit FrameReader(ByteSource source, size_t max_body = kMaxMessageBytes);

    // The next message's body. "EOF" when the stream ends between messages, "unexpected EOF"
    // when it ends inside one, and the framing errors:
    //   lsp: bad Content-Length "x": strconv.Atoi: parsing "x": invalid syntax
    //   lsp: message with no Content-Length header
    //   lsp: header block longer than 16384 bytes
    //   lsp: message of N bytes exceeds the limit of M bytes
    Status next(std::string& body);

private:
    // Reads more bytes after those buffered; false at the end of the stream.
    Result<bool> fill();

    ByteSource source_;
    size_t max_body_;
    std::vector<char> buf_;
    size_t begin_ = 0, end_ = 0;  // the unread bytes of buf_
};

using jsonrpc::Envelope;
using jsonrpc::RpcError;  // text(): "lsp error <code>: <message>"

// "lsp: decode message: ..." when the body is not a JSON object of the envelope's shape.
inline Result<Envelope> decode_envelope(std::string_view body) { return jsonrpc::decode_envelope(body, "lsp", "lsp"); }

std::string encode_request(int64_t id, std::string_view method, const nlohmann::json& params);
std::string encode_notification(std::string_view method, const nlohmann::json& params);
std::string encode_reply(const nlohmann::json& id, const nlohmann::json& result);

}  // namespace kw::lsp
