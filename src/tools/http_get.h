#pragma once
// GET of a public page for the network tools: our user agent, the client's time-out, and a
// byte cap that holds while the body is read (the rest is never received). Pages are public
// ones: loopback, private, link-local, shared, multicast and unspecified addresses are
// refused after the name is resolved, at every redirect, unless the settings allow the host.

#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http_client.h"

namespace kw::tools {

struct WebConfig;

inline constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; kilnworth/1.0)";

struct CappedPage {
    int status = 0;
    std::string body;  // at most the cap
};

// Hosts the web tools may reach whatever their address: "host" (any port) or "host:port"
// ("[::1]:8080" for an IPv6 address), names compared without regard to case.
class AllowedHosts {
public:
    explicit AllowedHosts(const std::vector<std::string>& entries);
    bool allows(const std::string& host, const std::string& port) const;

private:
    struct Entry {
        std::string host;  // lower case, no brackets
        std::string port;  // empty: any
    };
    std::vector<Entry> entries_;
};

// The client of a network tool: destinations checked (tools.allow_hosts and the search
// page's host and port let hosts through), redirects left to get_capped.
net::HttpClient web_client(const WebConfig& web, Clock::duration timeout);

// Redirects are followed here, up to ten, http and https only, each hop's destination checked
// like the first. `failed_after_head`, when given, tells a failure while reading the body (the
// answer had started) from a failure to get an answer at all.
Result<CappedPage> get_capped(const Ctx& ctx, const net::HttpClient& client, const std::string& url, size_t cap,
                              bool* failed_after_head = nullptr);

}  // namespace kw::tools
