#pragma once
// A loopback web server for the network tools: a search results page in the shape of
// DuckDuckGo's HTML page, ordinary pages, pages with scripts and styles, redirects, a 404
// with text, a page longer than any read cap, and a page that never answers.
//
//   /html/?q=...    results page (12 results; the first link goes through a uddg redirect)
//   /html-empty/    the same host with no results: point a base URL at /html-empty
//   /page           an article whose text holds kPageMarker
//   /scripted       text around script, style and noscript elements
//   /only-script    nothing readable
//   /missing        404 with a readable body
//   /long           text with a two-byte character across the 8000-byte mark
//   /redirect/N     N redirects, then /page
//   /away/PORT      redirects to /page on another loopback port
//   /loop           redirects to itself for ever
//   /to-ftp         redirects to an ftp:// address
//   /endless        an endless body of empty tags (stopped at 256 MiB); written() counts
//   /hang           headers never come; the request waits until the client leaves

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"

namespace kw::testing {

inline constexpr const char* kPageMarker = "The quick brown kilnworth jumps over the lazy proxy.";

class PageServer {
public:
    PageServer();
    ~PageServer();

    int port() const { return port_; }
    std::string url(const std::string& path = "") const;

    // Bytes of /endless written before its reader stopped.
    size_t endless_written() const { return endless_written_.load(); }
    // Every request's target, in order, and the User-Agent of the last one.
    std::vector<std::string> targets() const;
    std::string last_user_agent() const;

private:
    void handle(net::Request& r, net::ResponseWriter& w);

    std::unique_ptr<net::HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<size_t> endless_written_{0};
    mutable std::mutex mu_;
    std::vector<std::string> targets_;
    std::string user_agent_;
};

}  // namespace kw::testing
