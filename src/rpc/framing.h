#pragma once
// How JSON-RPC messages travel on a child's pipes. Two framings exist among the programs we
// run: a header block of "Name: value" lines ending in an empty line, of which only
// Content-Length counts, then exactly that many bytes (language servers); or one JSON text
// a line (MCP servers, which may also send the framed form).
//
// Both readers parse bytes from another program and trust none of them: a length that is
// not a number, negative or beyond the limit, a header block that never ends, or a stream
// that stops early each give an error, never a crash, and memory grows only with the bytes
// that actually arrive. Their error texts start with the `package` they are made with.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kw::rpc {

enum class Wire {
    framed,  // Content-Length header block, then the body
    line,    // the body and "\n"
};

// Fills `buf` with up to `n` bytes; 0 at the end of the stream.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// What goes on the pipe for one message body.
void append_frame(std::string& out, std::string_view body);
std::string frame(Wire wire, std::string body);

// Content-Length framing only.
class FrameReader {
public:
    static constexpr size_t kMaxHeaderBytes = 16 << 10;

    FrameReader(ByteSource source, std::string package, size_t max_body);

    // The next message's body. "EOF" when the stream ends between messages, "unexpected EOF"
    // when it ends inside one, and the framing errors:
    //   <package>: bad Content-Length "x": strconv.Atoi: parsing "x": invalid syntax
    //   <package>: message with no Content-Length header
    //   <package>: header block longer than 16384 bytes
    //   <package>: message of N bytes exceeds the limit of M bytes
    Status next(std::string& body);

private:
    // Reads more bytes after those buffered; false at the end of the stream.
    Result<bool> fill();
    Error header_too_long() const;

    ByteSource source_;
    std::string package_;
    size_t max_body_;
    std::vector<char> buf_;
    size_t begin_ = 0, end_ = 0;  // the unread bytes of buf_
};

// Lines, with framed messages understood too.
class MessageReader {
public:
    MessageReader(ByteSource source, std::string package, size_t max_message);

    // The next message's JSON text. "EOF" when the stream ends between messages,
    // "unexpected EOF" inside one, and
    //   <package>: bad Content-Length "x": strconv.Atoi: parsing "x": invalid syntax
    //   <package>: message with no Content-Length header
    //   <package>: header block too long
    //   <package>: message exceeds the limit of N bytes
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
    std::string package_;
    size_t max_;
    std::unique_ptr<char[]> chunk_;  // what one read of the source brought
    std::string buf_;                // bytes read and not yet handed out, from begin_
    size_t begin_ = 0;
    size_t searched_ = 0;  // of the first line, bytes already known to hold no '\n'
    bool eof_ = false;
};

namespace framing_detail {
// The value of a Content-Length header line (any case, spaces around name and value).
bool length_header(std::string_view line, std::string& value);
// A header's length as a count of bytes, or "<package>: bad Content-Length ..." in the
// words of Go's strconv.Atoi.
Result<int64_t> parse_length(const std::string& package, const std::string& value);
}  // namespace framing_detail

}  // namespace kw::rpc
