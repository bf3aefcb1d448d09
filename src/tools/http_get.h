#pragma once
// GET of a public page for the network tools: our user agent, the client's time-out, and a
// byte cap that holds while the body is read (the rest is never received).

#include <memory>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http_client.h"

namespace kw::tools {

inline constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; kilnworth/1.0)";

struct CappedPage {
    int status = 0;
    std::string body;  // at most the cap
};

// Redirects are followed by the client (a bounded number, http and https only at every hop).
// `failed_after_head`, when given, tells a failure while reading the body (the answer had
// started) from a failure to get an answer at all.
Result<CappedPage> get_capped(const Ctx& ctx, const net::HttpClient& client, const std::string& url, size_t cap,
                              bool* failed_after_head = nullptr);

}  // namespace kw::tools
