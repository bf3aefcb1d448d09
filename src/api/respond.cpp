/*
 * Request and response helpers that endpoint handlers share, so every JSON answer made here gets
 * the same content type and an undecodable body is answered in one place.
 */
#include "base/json_in.h"
#include "base/json_out.h"
#include "api/server.h"

namespace kw::api {

void writeJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
    writeEncodedJSON(w, status, json::encode(v));
}

void writeEncodedJSON(net::ResponseWriter& w, int status, std::string_view body) {
    // HTTP sends headers ahead of the body, so they must be set before the status is written.
    w.header().set("Content-Type", "application/json");
    w.write_header(status);
    w.write(body);
}

std::optional<nlohmann::json> body_or_400(net::Request& r, net::ResponseWriter& w) {
    auto doc = json::parse_json_body(r.body);
    // The 400 is already written here, so a caller that gets nothing must return without answering
    // again.
    if (!doc) {
        net::reply_error(w, doc.error().message(), 400);
        return std::nullopt;
    }
    return std::move(*doc);
}

void noStore(net::ResponseWriter& w) {
    w.header().set("Cache-Control", "no-cache, no-store, must-revalidate");
    w.header().set("Pragma", "no-cache");
    w.header().set("Expires", "0");
}

Ctx timeoutCtx(const net::Request& r) { return r.ctx.with_timeout(std::chrono::seconds(15)); }

}  // namespace kw::api
