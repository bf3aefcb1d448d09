#pragma once
// A response writer that keeps the answer the way a client would see it, for driving
// handlers directly.

#include <string>

#include "net/http.h"

namespace kw::testing {

class RecordingWriter : public net::ResponseWriter {
public:
    net::Headers& header() override { return headers; }
    void write_header(int s) override {
        if (status == 0) status = s;
    }
    size_t write(std::string_view data) override {
        write_header(200);
        body += data;
        return data.size();
    }
    bool flush() override {
        ++flushes;
        return true;
    }
    Result<std::unique_ptr<net::HijackedConn>> hijack() override { return Error(net::kHijackUnsupported); }
    void abort() override {}

    net::Headers headers;
    int status = 0;
    int flushes = 0;
    std::string body;
};

}  // namespace kw::testing
