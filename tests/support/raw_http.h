#pragma once
// A bare HTTP/1.1 exchange over a loopback socket, for tests that check exact bytes.

#include <chrono>
#include <map>
#include <string>

namespace kw::testing {

struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;                             // de-chunked
    std::string raw;
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? "" : it->second;
    }
};

// A socket connected to 127.0.0.1:port, or -1. The caller closes it.
int connect_loopback(int port);

// A socket connected to ip:port from `source_ip` (any address when empty), or -1.
int connect_tcp(const std::string& ip, int port, const std::string& source_ip = "");

// Sends `request` verbatim and reads until the server closes (send "Connection: close").
std::string raw_exchange(int port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The same over a connected socket, which it closes.
std::string raw_exchange_on(int fd, const std::string& request,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
RawResponse parse_response(const std::string& raw);

// Convenience: METHOD PATH with optional extra header lines ("Name: value\r\n...") and body.
RawResponse http(int port, const std::string& method, const std::string& path, const std::string& extra_headers = "",
                 const std::string& body = "");

}  // namespace kw::testing
