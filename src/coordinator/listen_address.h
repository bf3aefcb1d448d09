#pragma once
// Where the coordinator listens, and the key it must have when that is reachable from
// other machines.

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace kw::coordinator {

// "127.0.0.1" + 8080 -> "127.0.0.1:8080", "::" -> "[::]:8080", "" -> ":8080" (every interface).
std::string listen_address(const std::string& bind_address, int port);

// Whether only this machine can reach an address bound to `bind_address` (127.0.0.0/8,
// ::1, localhost).
bool is_loopback(const std::string& bind_address);

// Listening beyond loopback without a key would hand a shell to the network: the first
// such start draws a key, writes it to the configuration file (made owner-only) as
// auth.api_key and logs where it is, never the key itself.
Status ensure_api_key(config::Config& cfg);

}  // namespace kw::coordinator
