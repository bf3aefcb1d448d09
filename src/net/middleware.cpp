#include "net/middleware.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/gotext.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/url.h"

namespace kw::net {

std::atomic<uint64_t>& bytes_received() {
    static std::atomic<uint64_t> n{0};
    return n;
}

std::atomic<uint64_t>& bytes_sent() {
    static std::atomic<uint64_t> n{0};
    return n;
}

namespace {

// Base of the wrapping writers: forwards everything to the wrapped writer.
class ForwardingWriter : public ResponseWriter {
public:
    explicit ForwardingWriter(ResponseWriter& inner) : inner_(inner) {}
    Headers& header() override { return inner_.header(); }
    void write_header(int status) override { inner_.write_header(status); }
    size_t write(std::string_view data) override { return inner_.write(data); }
    bool flush() override { return inner_.flush(); }
    Result<std::unique_ptr<HijackedConn>> hijack() override { return inner_.hijack(); }
    void abort() override { inner_.abort(); }
    ResponseWriter* unwrap() override { return &inner_; }

protected:
    ResponseWriter& inner_;
};

class CountingWriter final : public ForwardingWriter {
public:
    using ForwardingWriter::ForwardingWriter;
    size_t write(std::string_view data) override {
        size_t n = inner_.write(data);
        bytes_sent().fetch_add(n, std::memory_order_relaxed);
        return n;
    }
};

class StatusProbe final : public ForwardingWriter {
public:
    using ForwardingWriter::ForwardingWriter;
    void write_header(int status) override {
        if (status_ == 0) status_ = status;
        inner_.write_header(status);
    }
    int status() const { return status_ == 0 ? 200 : status_; }

private:
    int status_ = 0;
};

bool is_safe_method(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// Splits "host:port", "[v6]:port" or "host" into host and port ("" when absent).
void split_host_port(const std::string& hostport, std::string* host, std::string* port) {
    host->clear();
    port->clear();
    if (hostport.starts_with('[')) {
        size_t close = hostport.find(']');
        *host = hostport.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < hostport.size() && hostport[close + 1] == ':')
            *port = hostport.substr(close + 2);
        return;
    }
    size_t colon = hostport.rfind(':');
    if (colon != std::string::npos && hostport.find(':') == colon) {
        *host = hostport.substr(0, colon);
        *port = hostport.substr(colon + 1);
    } else {
        *host = hostport;
    }
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
    // The length leaks, as with every such comparison; the content does not.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

void log_request(const Request& r, int status, Clock::time_point start) {
    log::printf("{} {} {} {}", r.method, r.path, status, format_duration(Clock::now() - start));
}

Handler with_request_log(Handler next) {
    return [next = std::move(next)](Request& r, ResponseWriter& w) {
        auto start = Clock::now();
        if (r.content_length > 0) bytes_received().fetch_add(static_cast<uint64_t>(r.content_length));
        CountingWriter cw(w);
        StatusProbe probe(cw);
        next(r, probe);
        log_request(r, probe.status(), start);
    };
}

Handler with_slow_log(Handler next) {
    return [next = std::move(next)](Request& r, ResponseWriter& w) {
        auto start = Clock::now();
        StatusProbe probe(w);
        next(r, probe);
        auto elapsed = Clock::now() - start;
        if (elapsed > std::chrono::milliseconds(500))
            log::printf("[SLOW] {} {} {} {}", r.method, r.path, probe.status(), format_duration(elapsed));
    };
}

std::string site_guard_refusal(const Request& r, const SiteGuardOptions& options) {
    std::string host, port;
    split_host_port(r.host, &host, &port);
    host = to_lower(host);
    if (host.ends_with('.')) host.pop_back();
    if (!host.empty() && !is_ip_literal(host)) {
        std::string me = to_lower(options.hostname);
        bool allowed = host == "localhost" || host.ends_with(".localhost") || (!me.empty() && (host == me || host == me + ".local"));
        for (const auto& h : options.allowed_hosts) allowed = allowed || host == to_lower(h);
        if (!allowed) return "host not allowed";
    }
    // A link from anywhere may open the page; nothing else answers another site's pages.
    bool page = r.path == "/" || r.path.starts_with("/assets/");
    if (page && is_safe_method(r.method)) return {};
    if (r.headers.has("Origin")) {
        std::string origin_text = trim_space(r.headers.get("Origin"));
        for (const auto& allowed : options.allowed_origins)
            if (iequals(origin_text, allowed)) return {};
        auto origin = parse_url(origin_text);
        if (!origin) return "cross-origin request refused";  // "null" and the like
        // A Host without a port names the default port of the scheme the page was loaded
        // with (behind a TLS proxy that is 443).
        std::string r_port = port.empty() ? origin->default_port() : port;
        if (to_lower(origin->host) != host || origin->port_or_default() != r_port) return "cross-origin request refused";
        return {};
    }
    if (iequals(trim_space(r.headers.get("Sec-Fetch-Site")), "cross-site")) return "cross-site request refused";
    return {};
}

}  // namespace kw::net
