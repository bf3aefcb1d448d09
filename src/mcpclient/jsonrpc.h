#pragma once
// JSON-RPC 2.0 messages as MCP servers exchange them over standard input and output: one
// JSON message per line. Servers that frame their messages with Content-Length headers,
// as language servers do, are understood too; we always write lines.
//
// The reader parses bytes from another program and trusts none of them: a line or body
// over the limit, a bad length or a stream that stops early is an error, never a crash,
// and memory grows only with the bytes that actually arrive.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/jsonrpc.h"

namespace kw::mcpclient {

inline constexpr size_t kMaxMessageBytes = size_t{8} << 20;

// Fills `buf` with up to `n` bytes; 0 at the end of the stream.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

class MessageReader {
public:
    explicit MessageReader(ByteSource source, size_t max_message = kMaxMessageBytes);

    // The next message's JSON text. "EOF" when the stream ends between messages,
    // "unexpected EOF" inside one, and
    //   mcpclient: bad Content-Length "x": strconv.Atoi: parsing "x": invalid syntax
    //   mcpclient: message with no Content-Length header
    //   mcpclient: message exceeds the limit of N bytes
    // When the source fails, its error comes back and nothing read is lost: the next call
    // goes on where this one stopped (so a source may give up waiting mid-message).
    Status next(std::string& body);

private:
    enum class Parse { message, need_more, failed };
    // Takes the first whole message off the buffer, or says why it cannot yet.
    Parse take(std::string& body, Error& err);
    Parse take_framed(size_t pos, std::string length_text, std::string& body, Error& err);
    // The end of the line starting at `pos` (the '\n'), or npos while it is incomplete;
    // `searched` says how far an earlier search got.
    Parse find_line_end(size_t pos, size_t searched, size_t& end, Error& err) const;
    Status fill();
    Error too_long() const;

    ByteSource source_;
    size_t max_;
    std::unique_ptr<char[]> chunk_;  // what one read of the source brought
    std::string buf_;                // bytes read and not yet handed out, from begin_
    size_t begin_ = 0;
    size_t searched_ = 0;  // of the first line, bytes already known to hold no '\n'
    bool eof_ = false;
};

using jsonrpc::Envelope;

// "mcpclient: decode message: ..." when the text is not a JSON object of that shape.
inline Result<Envelope> decode_envelope(std::string_view text) {
    return jsonrpc::decode_envelope(text, "mcpclient", "mcp");
}

// One line each, ending in "\n". Params are left out when null.
std::string encode_request(int64_t id, std::string_view method, const nlohmann::json& params);
std::string encode_notification(std::string_view method, const nlohmann::json& params);
std::string encode_result(const nlohmann::json& id, const nlohmann::json& result);
std::string encode_error(const nlohmann::json& id, int64_t code, std::string_view message);

}  // namespace kw::mcpclient
