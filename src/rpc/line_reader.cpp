// Line-delimited messages, with framed ones understood too; see framing.h.

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "rpc/framing.h"

namespace kw::rpc {

namespace {

constexpr size_t kBufferBytes = 64 << 10;
// Counts the lines after the one that opened the block: the empty line must be among the first 33
// of them.
constexpr size_t kMaxHeaderLines = 32;

}  // namespace

MessageReader::MessageReader(ByteSource source, std::string package, size_t max_message)
    : source_(std::move(source)), package_(std::move(package)), max_(max_message), chunk_(new char[kBufferBytes]) {}

Error MessageReader::too_long() const {
    return Error(package_ + ": message exceeds the limit of " + std::to_string(max_) + " bytes");
}

// The buffer is tried before the source, so several messages brought by one read are handed out
// without reading again. Once eof_ is set, take() no longer answers need_more, and the source is
// not asked again.
Status MessageReader::next(std::string& body) {
    for (;;) {
        Error err;
        switch (take(body, err)) {
            case Parse::message:
                return {};
            case Parse::failed:
                return err;
            case Parse::need_more:
                if (Status st = fill(); !st) return st;
        }
    }
}

// Reading into chunk_ first keeps buf_ intact when the source fails. searched_ counts from begin_,
// so it stays right after the erase.
Status MessageReader::fill() {
    if (begin_ > 0) {
        buf_.erase(0, begin_);
        begin_ = 0;
    }
    auto got = source_(chunk_.get(), kBufferBytes);
    if (!got) return got.error();
    if (*got == 0) eof_ = true;
    buf_.append(chunk_.get(), *got);
    return {};
}

MessageReader::Parse MessageReader::find_line_end(size_t pos, size_t searched, size_t& end, Error& err) const {
    const size_t have = buf_.size() - pos;
    const void* nl = std::memchr(buf_.data() + pos + searched, '\n', have - searched);
    // Without a newline the whole remainder counts as the length, so an endless line fails as soon
    // as it passes max_ instead of growing the buffer. A line of exactly max_ bytes is still
    // accepted.
    size_t length = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) - pos : have;
    if (length > max_) {
        err = too_long();
        return Parse::failed;
    }
    if (!nl) {
        end = std::string::npos;
        return Parse::need_more;
    }
    end = pos + length;
    return Parse::message;
}

MessageReader::Parse MessageReader::take(std::string& body, Error& err) {
    for (;;) {
        size_t end;
        Parse found = find_line_end(begin_, searched_, end, err);
        if (found == Parse::failed) return found;
        if (found == Parse::need_more) {
            // The next search skips these bytes: after 65536 without a newline it starts at offset
            // 65536, so a long line is scanned only once.
            searched_ = buf_.size() - begin_;
            if (!eof_) return Parse::need_more;
            // Text left without its newline at the end of the stream is an error, not a last
            // message.
            err = Error(searched_ == 0 ? "EOF" : "unexpected EOF");
            return Parse::failed;
        }
        std::string_view line(buf_.data() + begin_, end - begin_);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string length_text;
        // A JSON object cannot be mistaken for a header: in {"id":1} the text before the first
        // colon is {"id". begin_ still points at the header line, so an incomplete frame is found
        // again on the next try.
        if (framing_detail::length_header(line, length_text))
            return take_framed(end + 1, std::move(length_text), body, err);
        bool blank = trim_space(line).empty();
        if (!blank) body.assign(line);
        // Blank lines are consumed too, and the loop goes on to the next line. searched_ must
        // restart with begin_, as it is relative to it.
        begin_ = end + 1;
        searched_ = 0;
        if (!blank) return Parse::message;
    }
}

// The header block is parsed again from its start whenever more bytes arrive; it is short
// in practice, and nothing of it is consumed until the whole message is there.
MessageReader::Parse MessageReader::take_framed(size_t pos, std::string length_text, std::string& body, Error& err) {
    auto unexpected_end = [&] {
        if (!eof_) return Parse::need_more;
        err = Error("unexpected EOF");
        return Parse::failed;
    };
    std::optional<int64_t> length;
    for (size_t lines = 0;; ++lines) {
        // Holds the value from the opening line at first, later that of a repeated header. It is
        // cleared after parsing so that other header lines do not parse it again.
        if (!length_text.empty()) {
            auto n = framing_detail::parse_length(package_, length_text);
            if (!n) {
                err = n.error();
                return Parse::failed;
            }
            length = *n;
            length_text.clear();
        }
        if (lines > kMaxHeaderLines) {
            err = Error(package_ + ": header block too long");
            return Parse::failed;
        }
        size_t end;
        Parse found = find_line_end(pos, 0, end, err);
        if (found == Parse::failed) return found;
        if (found == Parse::need_more) return unexpected_end();
        std::string_view line(buf_.data() + pos, end - pos);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        // Counted from begin_, so the opening line is included and the header block as a whole
        // stays within max_.
        if (pos - begin_ > max_) {
            err = too_long();
            return Parse::failed;
        }
        if (line.empty()) break;
        framing_detail::length_header(line, length_text);
    }
    // Zero is refused here with the same error as a missing length; an empty body would hold no
    // JSON text.
    if (!length || *length <= 0) {
        err = Error(package_ + ": message with no Content-Length header");
        return Parse::failed;
    }
    // Refused before waiting for the body, so the buffer does not grow for a message that could
    // not be accepted.
    if (static_cast<uint64_t>(*length) > max_) {
        err = too_long();
        return Parse::failed;
    }
    const size_t need = static_cast<size_t>(*length);
    // pos never exceeds the buffer's size, so the subtraction cannot wrap, whereas nothing has to
    // be assumed about pos + need.
    if (buf_.size() - pos < need) return unexpected_end();
    body.assign(buf_, pos, need);
    begin_ = pos + need;
    searched_ = 0;
    return Parse::message;
}

}  // namespace kw::rpc
