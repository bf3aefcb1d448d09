#include "net/gzip_reader.h"

#include <array>

namespace kw::net {

GzipReader::GzipReader() { ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }

GzipReader::~GzipReader() {
    if (ready_) inflateEnd(&z_);
}

bool GzipReader::feed(std::string_view in, const std::function<bool(std::string_view)>& out, std::string& error) {
    if (!ready_) {
        error = "gzip: cannot start inflating";
        return false;
    }
    std::array<char, 64 * 1024> piece;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    // Bytes after the end of the stream are ignored, as Go's reader does with one member.
    while (z_.avail_in > 0 && !finished_) {
        z_.next_out = reinterpret_cast<Bytef*>(piece.data());
        z_.avail_out = static_cast<uInt>(piece.size());
        int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            error = std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data");
            return false;
        }
        finished_ = rc == Z_STREAM_END;
        size_t got = piece.size() - z_.avail_out;
        if (got > 0 && !out(std::string_view(piece.data(), got))) return false;
    }
    return true;
}

}  // namespace kw::net
