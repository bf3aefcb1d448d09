#pragma once
// Outbound HTTP/1.1 without curl for the everyday case: a model server on this machine or
// the local network, reached by plain http at an IP address or localhost, with no proxy and
// no credentials in the URL. The requesting thread sends on a kept-alive connection and
// reads the answer with blocking calls; the context's end shuts the socket down, which ends
// any wait at once. That is a handful of system calls per exchange, where a curl transfer
// costs several times the processor time. Everything else (https, names to resolve, proxies,
// redirects to follow) goes through curl.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/ctx.h"
#include "net/client_transfer.h"
#include "net/http_client.h"
#include "net/url.h"

namespace kw::net {

// Idle kept-alive connections by "host:port".
class PlainConnections {
public:
    PlainConnections(size_t max_idle, size_t max_idle_per_host, Clock::duration idle_timeout);
    ~PlainConnections();
    PlainConnections(const PlainConnections&) = delete;
    PlainConnections& operator=(const PlainConnections&) = delete;

    // The most recently used idle connection that is still open, or -1.
    int take(const std::string& key);
    // Keeps a connection whose last answer was read to its end; closes it when full.
    void put(const std::string& key, int fd);

private:
    struct Idle {
        int fd;
        Clock::time_point since;
    };
    std::mutex mu_;
    std::unordered_map<std::string, std::vector<Idle>> idle_;
    size_t count_ = 0;
    size_t max_idle_, max_idle_per_host_;
    Clock::duration idle_timeout_;
};

// The request target ("/path?query") when `req` (whose URL parsed to `url`) can travel this
// way; nothing when it goes through curl.
std::optional<std::string> plain_target(const ClientRequest& req, const UrlParts& url);

struct PlainOutcome {
    enum Kind {
        done,             // the answer is in the transfer (or a handler ended it)
        failed,           // `cause` says why, worded as Go's client words it
        client_timeout,   // the client's own time-out passed
        follow_redirect,  // a redirect to follow: nothing was handed on, curl takes over
    } kind = done;
    std::string cause;
};

// Receives up to `n` bytes into `buf`: 0 with `ec` set at the end or on an error.
using Receive = std::function<size_t(char* buf, size_t n, boost::system::error_code& ec)>;

struct AnswerRead {
    PlainOutcome outcome;
    bool keep = false;     // the connection can carry another request
    bool nothing = false;  // it closed before any byte of an answer
};

// Reads the answer to `req` into `t`: status and headers, then the body collected, split
// into lines or passed on as the transfer asks, gzip inflated when it was asked for. When a
// handler ends the transfer early, what is left of the answer is read through `tail`, which
// waits only briefly, and dropped, so the connection can be kept.
AnswerRead read_answer(const Receive& receive, const Receive& tail, const ClientRequest& req, Transfer& t);

// One exchange on a pooled or new connection. The caller's context ending shows as
// `failed`; the caller words that itself.
PlainOutcome plain_exchange(PlainConnections& pool, const ClientOptions& options, const Ctx& ctx,
                            const ClientRequest& req, const UrlParts& url, const std::string& target,
                            Transfer& t);

}  // namespace kw::net
