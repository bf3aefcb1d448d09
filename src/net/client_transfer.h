#pragma once
// What one outbound exchange collects or hands on, whichever way it travels (curl, or the
// plain keep-alive connections to loopback and LAN addresses): the answer's status and
// headers, and its body collected whole, split into lines, or passed through in pieces.

#include <functional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace kw::net {

struct Transfer {
    const std::function<bool(std::string_view)>* on_line = nullptr;  // null: collect the body
    // Pass-through mode: the head once, then every piece of the body as it arrives.
    const std::function<bool(const ClientResponse&)>* on_head = nullptr;
    const std::function<bool(std::string_view)>* on_data = nullptr;
    bool head_passed = false;
    ClientResponse resp;
    int status = 0;
    bool headers_done = false;
    bool asked_gzip = false;
    bool follow_redirects = true;
    std::string pending;   // a streamed line still waiting for its end
    bool stopped = false;  // a handler asked to end the transfer
    std::string fail;      // set by a handler that ended the transfer with an error
};

// 301, 302, 303, 307 and 308: the answers a client follows to their Location.
bool is_followed_redirect(int status);

// Hands the answer's head to a pass-through caller once; false when it wants no body.
bool pass_head(Transfer& t);

// One piece of the body, as it arrived. False ends the transfer: a handler asked to stop
// (`stopped`) or failed (`fail`).
bool take_body(Transfer& t, std::string_view data);

// After the last body byte: the last line of a stream that did not end in a line break, and
// the head of an answer that had no body. An error when a handler failed on them.
Status finish_body(Transfer& t);

}  // namespace kw::net
