#pragma once
// Which addresses lie outside the public internet, and the hook through which a client asks
// before it connects anywhere. Tools that fetch what a model asks for must not become a way
// into this machine (the coordinator's own API, a model server) or the local network.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sockaddr;

namespace kw::net {

// Why `addr` is not a public address: "a loopback address", "a private address", "a
// link-local address", "a shared address", "a multicast address", "an unspecified address"
// or "a reserved address"; empty for a public one. IPv4 addresses inside IPv6 ones (mapped,
// compatible, NAT64, 6to4) are judged as what they carry.
std::string restricted_reason(const sockaddr* addr);

// The same for an address written as text; empty for host names and public addresses.
// "localhost" and names under it count as loopback.
std::string restricted_reason(std::string_view host);

// "127.0.0.1", "::1".
std::string address_text(const sockaddr* addr);

// Asked before each connection is opened, with the request's host and port and the address
// about to be connected. When a proxy carries the request, the proxy resolves the host: the
// check is asked once with no address, to judge the host by its text. An error refuses the
// connection and is the request's failure.
using DestinationCheck = std::function<Status(const std::string& host, const std::string& port, const sockaddr* addr)>;

}  // namespace kw::net
