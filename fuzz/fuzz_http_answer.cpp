// A model server's answer as the plain outbound client reads it: status line and headers,
// then a Content-Length, chunked or read-to-the-end body, gzip when it was asked for,
// collected whole, split into lines or passed on. The first byte sets how many bytes each
// receive hands over and how the body is taken.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include <boost/asio/error.hpp>

#include "net/plain_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw::net;
    if (size < 1) return 0;
    const size_t chunk = std::max<size_t>(1, data[0] & 0x3F);
    const int mode = data[0] >> 6;  // 0 whole, 1 lines, 2 passed on, 3 whole without gzip
    size_t pos = 1;
    const Receive receive = [&](char* buf, size_t n, boost::system::error_code& ec) -> size_t {
        size_t k = std::min({n, chunk, size - pos});
        if (k == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        std::memcpy(buf, data + pos, k);
        pos += k;
        return k;
    };
    ClientRequest req = json_post("http://127.0.0.1:11434/api/generate", "{}");
    if (mode == 3) req.headers.set("Accept-Encoding", "identity");
    const std::function<bool(std::string_view)> on_line = [](std::string_view) { return true; };
    const std::function<bool(const ClientResponse&)> on_head = [](const ClientResponse&) { return true; };
    const std::function<bool(std::string_view)> on_data = [](std::string_view) { return true; };
    Transfer t;
    if (mode == 1) t.on_line = &on_line;
    if (mode == 2) {
        t.on_head = &on_head;
        t.on_data = &on_data;
    }
    (void)read_answer(receive, req, t);
    (void)finish_body(t);
    return 0;
}
