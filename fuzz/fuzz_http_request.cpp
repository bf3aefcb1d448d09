// What a client sends before any handler runs: the request parsed by the same parser and
// limits as the server, its target split and unescaped, the query read, the route found,
// and the Host/Origin checks that guard the API.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/http.h"
#include "net/middleware.h"
#include "net/router.h"
#include "net/websocket.h"

namespace {

namespace bhttp = boost::beast::http;

const kw::net::Router& router() {
    static const kw::net::Router r = [] {
        kw::net::Router r;
        auto nop = [](kw::net::Request&, kw::net::ResponseWriter&) {};
        r.handle("GET /health", nop);
        r.handle("GET /api/files/", nop);
        r.handle("GET /api/terminal/{id}", nop);
        r.handle("POST /api/sessions/{id}/compact", nop);
        r.handle("/v1/", nop);
        r.handle("/", nop);
        return r;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kw::net;
    if (size == 0) return 0;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    auto in = buffer.prepare(size);
    std::memcpy(in.data(), data, size);
    buffer.commit(size);
    while (buffer.size() > 0 && !parser.is_done()) {
        size_t used = parser.put(buffer.data(), ec);
        if (ec || used == 0) break;
        buffer.consume(used);
    }
    if (!parser.is_header_done()) return 0;
    if (!parser.is_done()) parser.put_eof(ec);
    auto& msg = parser.get();

    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    for (const auto& f : msg) r.headers.add(f.name_string(), f.value());
    r.host = r.headers.get("Host");
    if (!split_target(r)) return 0;
    (void)r.query("path");
    (void)r.has_query("stream");
    (void)router().match(r.method, clean_path(r.path));
    (void)site_guard_refusal(r, SiteGuardOptions{"fuzzhost", {"kiln.example"}});
    (void)CheckSameOrigin(r);
    return 0;
}
