#pragma once
// Inflates a gzip-encoded body piece by piece as it arrives, the way Go's transport
// decompresses an answer it asked gzip for.

#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>

namespace kw::net {

class GzipReader {
public:
    GzipReader();
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Inflates `in` and hands each inflated piece to `out`. Returns false when the data is
    // not gzip (`error` says why) or when `out` returned false (`error` stays empty).
    bool feed(std::string_view in, const std::function<bool(std::string_view)>& out, std::string& error);

    // Whether the whole compressed stream has been read.
    bool finished() const { return finished_; }

private:
    z_stream z_{};
    bool ready_ = false;
    bool finished_ = false;
};

}  // namespace kw::net
