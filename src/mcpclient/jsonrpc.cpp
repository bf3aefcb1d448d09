#include "mcpclient/jsonrpc.h"

#include <algorithm>
#include <cstring>

#include "base/gotext.h"
#include "base/strings.h"

namespace kw::mcpclient {

namespace {

constexpr size_t kBufferBytes = 64 << 10;
constexpr size_t kMaxHeaderLines = 32;

// Invalid UTF-8 in a text goes out as U+FFFD instead of failing the message.
std::string line_of(const nlohmann::ordered_json& m) {
    return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool is_length_header(std::string_view line, std::string& value) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (to_lower(trim_space(line.substr(0, colon))) != "content-length") return false;
    value = trim_space(line.substr(colon + 1));
    return true;
}

Result<int64_t> atoi(const std::string& s) {
    auto fail = [&](const char* why) { return Error("strconv.Atoi: parsing " + quote(s) + ": " + why); };
    std::string_view d = s;
    bool neg = !d.empty() && d[0] == '-';
    if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
    if (d.empty() || d.size() > 18) return fail(d.empty() ? "invalid syntax" : "value out of range");
    int64_t v = 0;
    for (char c : d) {
        if (c < '0' || c > '9') return fail("invalid syntax");
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

}  // namespace

MessageReader::MessageReader(ByteSource source, size_t max_message)
    : source_(std::move(source)), max_(max_message), buf_(kBufferBytes) {}

Result<bool> MessageReader::fill() {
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

Result<bool> MessageReader::read_line(std::string& line) {
    line.clear();
    for (;;) {
        const char* start = buf_.data() + begin_;
        const void* nl = std::memchr(start, '\n', end_ - begin_);
        size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end_ - begin_;
        if (line.size() + take > max_)
            return Error("mcpclient: message exceeds the limit of " + std::to_string(max_) + " bytes");
        line.append(start, take);
        begin_ += take;
        if (nl) {
            ++begin_;
            while (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        auto more = fill();
        if (!more) return more.error();
        if (!*more) {
            if (line.empty()) return false;
            return Error("unexpected EOF");
        }
    }
}

Status MessageReader::next(std::string& body) {
    std::string line;
    for (;;) {
        auto got = read_line(line);
        if (!got) return got.error();
        if (!*got) return Error("EOF");
        std::string value;
        if (is_length_header(line, value)) return read_framed(std::move(value), body);
        if (!trim_space(line).empty()) break;
    }
    body = std::move(line);
    return {};
}

Status MessageReader::read_framed(std::string length_text, std::string& body) {
    std::optional<int64_t> length;
    std::string line;
    for (size_t lines = 0;; ++lines) {
        if (!length_text.empty()) {
            auto n = atoi(length_text);
            if (!n) return Error("mcpclient: bad Content-Length " + quote(length_text) + ": " + n.error().message());
            if (*n < 0) return Error("mcpclient: bad Content-Length " + quote(length_text) + ": negative length");
            length = *n;
            length_text.clear();
        }
        if (lines > kMaxHeaderLines) return Error("mcpclient: header block too long");
        auto got = read_line(line);
        if (!got) return got.error();
        if (!*got) return Error("unexpected EOF");
        if (line.empty()) break;
        is_length_header(line, length_text);
    }
    if (!length || *length <= 0) return Error("mcpclient: message with no Content-Length header");
    if (static_cast<uint64_t>(*length) > max_)
        return Error("mcpclient: message exceeds the limit of " + std::to_string(max_) + " bytes");
    const size_t need = static_cast<size_t>(*length);
    body.clear();
    while (body.size() < need) {
        if (begin_ == end_) {
            auto more = fill();
            if (!more) return more.error();
            if (!*more) return Error("unexpected EOF");
        }
        size_t take = std::min(need - body.size(), end_ - begin_);
        body.append(buf_.data() + begin_, take);
        begin_ += take;
    }
    return {};
}

std::string encode_request(int64_t id, std::string_view method, const nlohmann::json& params) {
    nlohmann::ordered_json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    return line_of(m);
}

std::string encode_notification(std::string_view method, const nlohmann::json& params) {
    nlohmann::ordered_json m = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    return line_of(m);
}

std::string encode_result(const nlohmann::json& id, const nlohmann::json& result) {
    return line_of(nlohmann::ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string encode_error(const nlohmann::json& id, int64_t code, std::string_view message) {
    return line_of(
        nlohmann::ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

}  // namespace kw::mcpclient
