// Content-Length framing and the header helpers both readers share; see framing.h.

#include "rpc/framing.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/gotext.h"
#include "base/strings.h"

namespace kw::rpc {

namespace {

// Must stay larger than kMaxHeaderBytes: the header loop refills only while at most 16384 bytes
// are unread, so fill() has room left and a read of 0 bytes can only mean the end of the stream.
constexpr size_t kBufferBytes = 64 << 10;
// A body grows as its bytes arrive, never by more than it already holds (or this), so a
// header announcing a huge message costs nothing until the bytes are really there.
constexpr size_t kBodyStep = 64 << 10;

// Ignores case one byte at a time; the unsigned char casts matter because std::tolower is
// undefined for negative char values.
bool equal_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Go's strconv.Atoi, with its error texts.
Result<int64_t> atoi(std::string_view s) {
    auto fail = [&](const char* why) { return Error("strconv.Atoi: parsing " + quote(s) + ": " + why); };
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return fail("invalid syntax");
    uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid syntax");
        // The bound is 1844674407370955160, the largest v for which v * 10 + 9 still fits in 64
        // bits. Anything above it would end up beyond the int64_t range anyway, so a flag is
        // enough and v stops changing.
        if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
        if (!overflow) v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign
    // and refused without one.
    uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : std::numeric_limits<int64_t>::max();
    if (overflow || v > limit) return fail("value out of range");
    // Subtracting in uint64_t keeps the lowest value legal; negating it as int64_t would overflow.
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

namespace framing_detail {

// Leaves `value` alone when it returns false. A header with nothing after the colon still returns
// true, with an empty value.
bool length_header(std::string_view line, std::string& value) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (!equal_fold(trim_space(line.substr(0, colon)), "content-length")) return false;
    value = trim_space(line.substr(colon + 1));
    return true;
}

// atoi accepts a sign, so "+5" gives 5 and "-5" gets as far as the negative check here. Callers
// rely on that check when they cast the length to unsigned.
Result<int64_t> parse_length(const std::string& package, const std::string& value) {
    auto n = atoi(value);
    if (!n) return Error(package + ": bad Content-Length " + quote(value) + ": " + n.error().message());
    if (*n < 0) return Error(package + ": bad Content-Length " + quote(value) + ": negative length");
    return *n;
}

}  // namespace framing_detail

// The length counts bytes, not characters. Even a 20-digit size makes a header of 40 characters,
// so 48 bytes hold it with its terminator. `out` is appended to, so several frames can be gathered
// in one string.
void append_frame(std::string& out, std::string_view body) {
    char header[48];
    int n = std::snprintf(header, sizeof header, "Content-Length: %zu\r\n\r\n", body.size());
    out.reserve(out.size() + static_cast<size_t>(n) + body.size());
    out.append(header, static_cast<size_t>(n));
    out.append(body);
}

// For the line wire the body must hold no raw newline, because the reader ends the message at the
// first one.
std::string frame(Wire wire, std::string body) {
    if (wire == Wire::line) return body += '\n';
    std::string out;
    append_frame(out, body);
    return out;
}

FrameReader::FrameReader(ByteSource source, std::string package, size_t max_body)
    : source_(std::move(source)), package_(std::move(package)), max_body_(max_body), buf_(kBufferBytes) {}

Error FrameReader::header_too_long() const {
    return Error(package_ + ": header block longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
}

// Sliding the unread bytes to the front moves them, so pointers into buf_ are stale afterwards;
// next() takes `start` anew on each turn.
Result<bool> FrameReader::fill() {
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    auto got = source_(buf_.data() + end_, buf_.size() - end_);
    if (!got) return got.error();
    end_ += *got;
    return *got > 0;
}

// Header progress lives in local variables and lines are consumed as they are read, so after an
// error the same message cannot be resumed by calling again.
Status FrameReader::next(std::string& body) {
    std::optional<int64_t> length;
    size_t header_bytes = 0;
    for (;;) {
        const char* start = buf_.data() + begin_;
        const void* nl = std::memchr(start, '\n', end_ - begin_);
        if (!nl) {
            // The unfinished line counts too, so a peer that never sends a newline is stopped once
            // more than 16384 bytes are pending.
            if (header_bytes + (end_ - begin_) > kMaxHeaderBytes) return header_too_long();
            auto more = fill();
            if (!more) return more.error();
            // The end is an ordinary one only if no header line was consumed and no partial line
            // is buffered.
            if (!*more) return Error(header_bytes == 0 && begin_ == end_ ? "EOF" : "unexpected EOF");
            continue;
        }
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        header_bytes += len;
        if (header_bytes > kMaxHeaderBytes) return header_too_long();
        std::string line = trim_space(std::string_view(start, len));
        begin_ += len;
        if (line.empty()) {
            if (!length) return Error(package_ + ": message with no Content-Length header");
            break;
        }
        std::string value;
        if (!framing_detail::length_header(line, value)) continue;
        auto n = framing_detail::parse_length(package_, value);
        if (!n) return n.error();
        // When the header is repeated, the last one counts.
        length = *n;
    }
    // Checked before the body takes any memory. A length of zero passes and gives an empty body.
    if (static_cast<uint64_t>(*length) > max_body_)
        return Error(package_ + ": message of " + std::to_string(*length) + " bytes exceeds the limit of " +
                     std::to_string(max_body_) + " bytes");

    size_t need = static_cast<size_t>(*length);
    // Bytes past the body stay buffered for the next call: with 130 unread and a body of 100, 30
    // remain.
    size_t take = std::min(need, end_ - begin_);
    body.assign(buf_.data() + begin_, take);
    begin_ += take;
    while (body.size() < need) {
        size_t have = body.size();
        // The target doubles once past the first step: a 1 MiB body with nothing buffered grows
        // through 64, 128, 256 and 512 KiB. It is capped at what is missing, so the next message's
        // bytes are not read into this body.
        size_t target = have + std::min(need - have, std::max(kBodyStep, have));
        body.resize(target);
        while (have < target) {
            auto got = source_(body.data() + have, target - have);
            if (!got || *got == 0) {
                // Cuts off the part that was sized but never filled, leaving only bytes that
                // arrived.
                body.resize(have);
                return got ? Error("unexpected EOF") : got.error();
            }
            have += *got;
        }
    }
    return {};
}

}  // namespace kw::rpc
