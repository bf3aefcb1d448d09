/*
 * Streams a GET into a string that stops growing at a byte cap, noting the status when the head
 * arrives.
 */
#include "tools/http_get.h"

namespace kw::tools {

Result<CappedPage> get_capped(const Ctx& ctx, const net::HttpClient& client, const std::string& url, size_t cap,
                              bool* failed_after_head) {
    net::ClientRequest req;
    req.url = url;
    req.headers.set("User-Agent", kUserAgent);
    CappedPage page;
    bool head = false;
    auto res = client.stream_body(
        ctx, req,
        [&](const net::ClientResponse& r) {
            head = true;
            page.status = r.status;
            return true;
        },
        [&](std::string_view data) {
            // Cannot underflow, since the body never exceeds cap. With cap 10 and 8 bytes held, a
            // 5-byte chunk adds 2 and ends the transfer.
            size_t room = cap - page.body.size();
            page.body.append(data.substr(0, room));
            return page.body.size() < cap;  // full: the transfer ends here
        });
    if (failed_after_head) *failed_after_head = head;
    if (!res) return res.error();
    if (!head) page.status = res->status;
    return page;
}

}  // namespace kw::tools
