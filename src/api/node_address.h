#pragma once
// Reading the addresses users type for model servers, and telling this coordinator's own
// address from another machine's.

#include <string>

#include "base/error.h"

namespace kw::api {

struct HostPort {
    std::string host;
    int port = 0;
    std::string normal;  // "host:port", IPv6 hosts in brackets
};

// "http://192.168.1.42:1234/v1" -> 192.168.1.42, 1234.
Result<HostPort> splitHostPort(const std::string& typed);
// The host part of a node address, with any scheme and path removed.
std::string hostOnly(const std::string& address);
// Whether host:port is this coordinator: its port, on localhost, a loopback address or
// one of this machine's interface addresses.
bool isOwnCoordinator(const std::string& host, int port, int coordinator_port);

}  // namespace kw::api
