#include "net/http_client.h"

#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fsutil.h"
#include "base/gotext.h"
#include "net/client_transfer.h"
#include "net/curl_library.h"
#include "net/plain_http.h"
#include "net/url.h"

namespace kw::net {

ClientRequest json_post(std::string url, std::string body) {
    ClientRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
    return req;
}

namespace {

long to_ms(Clock::duration d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<long>(ms);
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Go names the operation "Get", "Post", ... in a client error.
std::string go_method(std::string_view method) {
    std::string out(method);
    for (size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

// Go's client never puts a URL's password into an error text.
std::string redact_password(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return url;
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start) return url;
    size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

struct Target {
    std::string scheme;
    std::string host;  // without IPv6 brackets
    std::string port;  // the scheme's default when the URL has none
};

Target to_target(const std::optional<UrlParts>& parts) {
    if (!parts) return {};
    return {parts->scheme, parts->host, parts->port_or_default()};
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // Each response (an interim 100, every redirect hop) starts over.
        t->resp.headers = Headers();
        t->headers_done = false;
        t->status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) t->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        return len;
    }
    if (line.empty()) {
        bool followed = t->follow_redirects && is_followed_redirect(t->status) && t->resp.headers.has("Location");
        if (t->status >= 200 && !followed) {
            t->headers_done = true;
            // curl inflates what it asked for; the headers must then describe the body we hand
            // on, the way Go's transport drops them after decompressing.
            if (t->asked_gzip && iequals(t->resp.headers.get("Content-Encoding"), "gzip")) {
                t->resp.headers.del("Content-Encoding");
                t->resp.headers.del("Content-Length");
            }
        }
        return len;
    }
    if (line.front() == ' ' || line.front() == '\t') return len;  // obsolete folding; nobody sends it
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->resp.headers.add(line.substr(0, colon), value);
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    size_t len = size * n;
    return take_body(*static_cast<Transfer*>(user), std::string_view(data, len)) ? len : 0;
}

// Registers the `curl_slist` so that it is freed however the request ends.
struct SlistGuard {
    const CurlLibrary* curl = nullptr;
    curl_slist* list = nullptr;
    ~SlistGuard() {
        if (list) curl->slist_free_all(list);
    }
    void add(const std::string& line) {
        if (curl_slist* next = curl->slist_append(list, line.c_str())) list = next;
    }
};

}  // namespace

// Connections are reused through transfer engines (curl multi handles), each owning its own
// connection cache. An engine serves one transfer at a time and goes back to the idle list
// afterwards, so connections are reused across threads without two threads ever touching
// one cache (curl's shared connection cache is not safe across threads). DNS answers and
// TLS sessions, which curl does share safely, are shared by all engines.
struct HttpClient::Pool {
    // Made with the first transfer that needs curl: a coordinator whose nodes all answer on
    // plain connections never starts curl or the TLS library behind it.
    std::once_flag share_once;
    const CurlLibrary* curl = nullptr;
    std::string curl_error;  // why curl could not be started
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // A transfer engine and the easy handle it last ran, reset and reused rather than
    // rebuilt for every request.
    struct Engine {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
        std::string last_target;  // host:port it last spoke to, whose connection it may hold
    };
    std::mutex idle_mu;
    std::vector<Engine> idle;
    size_t max_idle;
    // Connections one engine keeps open; a few, since an engine mostly revisits one host.
    static constexpr long kConnsPerEngine = 2;
    // Kept-alive connections of the exchanges that go without curl.
    PlainConnections plain;

    explicit Pool(const ClientOptions& options)
        : max_idle(std::max<size_t>(1, static_cast<size_t>(options.max_idle_conns_per_host))),
          plain(static_cast<size_t>(std::max(0, options.max_idle_conns)),
                static_cast<size_t>(std::max(0, options.max_idle_conns_per_host)), options.idle_conn_timeout) {}
    ~Pool() {
        for (auto& e : idle) destroy(e);
        if (share) curl->share_cleanup(share);
    }

    // Loads curl and makes the shared caches; false when curl cannot be loaded.
    bool start_curl() {
        std::call_once(share_once, [this] {
            curl = curl_library(curl_error);
            if (!curl) return;
            share = curl->share_init();
            curl->share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
            curl->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
            curl->share_setopt(share, CURLSHOPT_USERDATA, this);
            curl->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        });
        return curl != nullptr;
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void destroy(Engine& e) const {
        if (e.easy) curl->easy_cleanup(e.easy);
        if (e.multi) curl->multi_cleanup(e.multi);
    }

    // An idle engine, preferring one that last spoke to `target`; curl has been started.
    Engine acquire(const std::string& target) {
        {
            std::lock_guard lock(idle_mu);
            for (size_t i = idle.size(); i-- > 0;) {
                if (idle[i].last_target != target) continue;
                Engine e = idle[i];
                idle.erase(idle.begin() + static_cast<long>(i));
                return e;
            }
            if (!idle.empty()) {
                Engine e = idle.front();  // the least recently used
                idle.erase(idle.begin());
                return e;
            }
        }
        Engine e;
        e.multi = curl->multi_init();
        if (e.multi) curl->multi_setopt(e.multi, CURLMOPT_MAXCONNECTS, kConnsPerEngine);
        e.easy = curl->easy_init();
        return e;
    }

    void release(Engine e, const std::string& target) {
        e.last_target = target;
        std::lock_guard lock(idle_mu);
        if (idle.size() >= max_idle) {
            destroy(idle.front());
            idle.erase(idle.begin());
        }
        idle.push_back(e);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks.at(static_cast<size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->locks.at(static_cast<size_t>(data)).unlock();
    }
};

namespace {

class Run {
public:
    Run(HttpClient::Pool& pool, const ClientOptions& options, const Ctx& ctx, const ClientRequest& req,
        const std::function<bool(std::string_view)>* on_line)
        : pool_(pool), options_(options), ctx_(ctx), req_(req) {
        t_.on_line = on_line;
        errbuf_[0] = 0;
    }

    void pass_through(const std::function<bool(const ClientResponse&)>* on_head,
                      const std::function<bool(std::string_view)>* on_data) {
        t_.on_head = on_head;
        t_.on_data = on_data;
    }

    ~Run() {
        if (added_) c_->multi_remove_handle(multi_, easy_);
        if (multi_ || easy_) pool_.release({multi_, easy_, ""}, join_host_port(target_.host, target_.port));
    }

    Result<ClientResponse> go() {
        auto url = parse_url(req_.url);
        target_ = to_target(url);
        if (ctx_.done()) return fail(ctx_.err());
        t_.follow_redirects = options_.follow_redirects;
        std::optional<std::string> plain_target_text;
        if (options_.plain_connections && !options_.check_destination && url)
            plain_target_text = plain_target(req_, *url);
        if (plain_target_text) {
            PlainOutcome plain = plain_exchange(pool_.plain, options_, ctx_, req_, *url, *plain_target_text, t_);
            if (!t_.fail.empty()) return Error(t_.fail);
            switch (plain.kind) {
                case PlainOutcome::done:
                    return finish(t_.status);
                case PlainOutcome::failed:
                    return fail(ctx_.done() ? ctx_.err() : plain.cause);
                case PlainOutcome::client_timeout:
                    return fail(client_timeout_text());
                case PlainOutcome::follow_redirect:
                    t_.resp = ClientResponse();  // curl asks again and follows
                    t_.status = 0;
                    break;
            }
        }
        if (!pool_.start_curl()) return fail(pool_.curl_error);
        c_ = pool_.curl;
        headers_.curl = c_;
        auto engine = pool_.acquire(join_host_port(target_.host, target_.port));
        multi_ = engine.multi;
        easy_ = engine.easy;
        if (easy_) c_->easy_reset(easy_);
        if (!easy_ || !multi_) return fail("cannot start a transfer");
        configure();
        if (options_.check_destination && !proxy_.empty()) {
            // The proxy resolves the name; what can be judged here is the host as written.
            if (Status st = options_.check_destination(target_.host, target_.port, nullptr); !st)
                return fail(st.error().message());
        }

        auto start = Clock::now();
        bool has_timeout = options_.timeout > Clock::duration::zero();
        auto client_deadline = start + options_.timeout;

        // The context's end wakes the poll below at once, from whichever thread ends it.
        CtxCallback wake(ctx_, [c = c_, m = multi_] { c->multi_wakeup(m); });
        if (CURLMcode mc = c_->multi_add_handle(multi_, easy_); mc != CURLM_OK) return fail(c_->multi_strerror(mc));
        added_ = true;

        for (;;) {
            if (ctx_.done()) return abort(ctx_.err());
            auto now = Clock::now();
            if (has_timeout && now >= client_deadline) return abort(client_timeout_text());
            int running = 0;
            if (CURLMcode mc = c_->multi_perform(multi_, &running); mc != CURLM_OK)
                return abort(c_->multi_strerror(mc));
            if (running == 0) break;

            auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1));
            if (has_timeout) wait = std::min(wait, client_deadline - now);
            Clock::time_point ctx_deadline;
            if (ctx_.deadline(&ctx_deadline)) wait = std::min(wait, ctx_deadline - now);
            if (CURLMcode mc = c_->multi_poll(multi_, nullptr, 0, static_cast<int>(to_ms(wait)), nullptr);
                mc != CURLM_OK)
                return abort(c_->multi_strerror(mc));
        }

        CURLcode rc = CURLE_GOT_NOTHING;
        int left = 0;
        while (CURLMsg* msg = c_->multi_info_read(multi_, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) rc = msg->data.result;

        if (!t_.fail.empty()) return Error(t_.fail);
        if (!t_.stopped && rc != CURLE_OK) {
            if (ctx_.done()) return fail(ctx_.err());
            if (!refusal_.empty()) return fail(refusal_);
            if (rc == CURLE_OPERATION_TIMEDOUT && has_timeout &&
                Clock::now() + std::chrono::milliseconds(20) >= client_deadline)
                return fail(client_timeout_text());
            return fail(cause(rc));
        }
        long code = 0;
        c_->easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        return finish(code > 0 ? static_cast<int>(code) : t_.status);
    }

private:
    Result<ClientResponse> finish(int status) {
        if (Status st = finish_body(t_); !st) return st.error();
        t_.resp.status = status;
        return std::move(t_.resp);
    }

    void configure() {
        CURL* e = easy_;
        c_->easy_setopt(e, CURLOPT_URL, req_.url.c_str());
        c_->easy_setopt(e, CURLOPT_SHARE, pool_.share);
        c_->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // A cancelled transfer must not wait for a resolver thread to finish its lookup.
        c_->easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
        c_->easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
        c_->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        c_->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Go's client follows up to ten redirects.
        c_->easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
        c_->easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        c_->easy_setopt(e, CURLOPT_HTTP_VERSION,
                         options_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
        c_->easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        c_->easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        c_->easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
        c_->easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);

        // curl has no separate TLS handshake limit; its connect limit covers TCP and TLS
        // together. Plain connections get Go's dialer limit.
        bool tls = iequals(target_.scheme, "https");
        c_->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         to_ms(tls ? options_.tls_handshake_timeout : std::chrono::seconds(30)));
        if (options_.timeout > Clock::duration::zero())
            c_->easy_setopt(e, CURLOPT_TIMEOUT_MS, to_ms(options_.timeout));
        c_->easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, to_ms(options_.expect_continue_timeout));
        c_->easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long>(
                                                     1, to_ms(options_.idle_conn_timeout) / 1000)));

        c_->easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        c_->easy_setopt(e, CURLOPT_HEADERDATA, &t_);
        c_->easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        c_->easy_setopt(e, CURLOPT_WRITEDATA, &t_);

        configure_method();
        configure_headers();
        if (options_.check_destination) {
            configure_checked_proxy();
            c_->easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Run::open_socket);
            c_->easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        } else {
            configure_proxy();
        }
    }

    // Every connection of a checked transfer opens here, on the address curl resolved.
    static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
        auto* run = static_cast<Run*>(user);
        if (purpose == CURLSOCKTYPE_IPCXN && run->proxy_.empty()) {
            Status st = run->options_.check_destination(run->target_.host, run->target_.port, &address->addr);
            if (!st) {
                if (run->refusal_.empty()) run->refusal_ = st.error().message();
                return CURL_SOCKET_BAD;  // curl tries the host's next address, if any
            }
        }
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    // The environment's proxy for the scheme, for every host but loopback ones (which no
    // proxy reaches): knowing whether a proxy carries the request is what tells which
    // connection is the destination's.
    void configure_checked_proxy() {
        proxy_.clear();
        if (is_loopback_host(target_.host)) {
            c_->easy_setopt(easy_, CURLOPT_PROXY, "");
            return;
        }
        static constexpr std::array<const char*, 4> kTls{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
        static constexpr std::array<const char*, 4> kPlain{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
        for (const char* name : iequals(target_.scheme, "https") ? kTls : kPlain) {
            proxy_ = env(name);
            if (!proxy_.empty()) break;
        }
        c_->easy_setopt(easy_, CURLOPT_PROXY, proxy_.c_str());
        c_->easy_setopt(easy_, CURLOPT_NOPROXY, "");
    }

    void configure_method() {
        CURL* e = easy_;
        const std::string& m = req_.method;
        bool body = !req_.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
        if (m == "HEAD") {
            c_->easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (body) {
            // Size first: curl forgets the fields when the size is set after them.
            c_->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
            c_->easy_setopt(e, CURLOPT_POSTFIELDS, req_.body.data());
        }
        // curl's own POST turns into GET on a 301/302/303 the way Go's does; other methods
        // are named outright.
        if (m != "GET" && m != "HEAD" && m != "POST") c_->easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
        if (m == "GET" && body) c_->easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
    }

    void configure_headers() {
        const Headers& h = req_.headers;
        for (const auto& [name, value] : h.fields()) headers_.add(value.empty() ? name + ";" : name + ": " + value);
        // Send what Go sends: none of curl's own defaults, which some servers act on.
        if (!h.has("Accept")) headers_.add("Accept:");
        if (!h.has("Expect")) headers_.add("Expect:");
        if (!h.has("Content-Type")) headers_.add("Content-Type:");
        c_->easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_.list);
        // Like Go's transport: ask for gzip and inflate it, unless the caller chose an encoding.
        if (!h.has("Accept-Encoding")) {
            c_->easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
            t_.asked_gzip = true;
        }
    }

    void configure_proxy() {
        if (is_loopback_host(target_.host)) {
            c_->easy_setopt(easy_, CURLOPT_PROXY, "");  // also overrides the environment
            return;
        }
        // curl reads http_proxy, https_proxy/HTTPS_PROXY, ALL_PROXY and NO_PROXY itself but
        // ignores HTTP_PROXY, a header name a CGI program can be handed by its client.
        if (!iequals(target_.scheme, "http")) return;
        std::string lower = env("http_proxy"), upper = env("HTTP_PROXY");
        if (!lower.empty() || upper.empty()) return;
        c_->easy_setopt(easy_, CURLOPT_PROXY, upper.c_str());
        std::string no_proxy = env("NO_PROXY");
        if (no_proxy.empty()) no_proxy = env("no_proxy");
        if (!no_proxy.empty()) c_->easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy.c_str());
    }

    std::string client_timeout_text() const {
        return t_.headers_done ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                               : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    }

    std::string dial_address() const {
        char* ip = nullptr;
        long port = 0;
        c_->easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip);
        c_->easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
        if (ip && *ip && port > 0) return join_host_port(ip, std::to_string(port));
        return join_host_port(target_.host, target_.port);
    }

    std::string cause(CURLcode rc) const {
        long os_errno = 0;
        c_->easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
        switch (rc) {
            case CURLE_COULDNT_CONNECT:
                return "dial tcp " + dial_address() + ": connect: " +
                       (os_errno ? kw::errno_text(static_cast<int>(os_errno)) : std::string("connection refused"));
            case CURLE_COULDNT_RESOLVE_HOST:
                return "dial tcp: lookup " + target_.host + ": no such host";
            case CURLE_OPERATION_TIMEDOUT: {
                curl_off_t connected = 0;
                c_->easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
                if (connected > 0 && iequals(target_.scheme, "https")) return "net/http: TLS handshake timeout";
                return "dial tcp " + dial_address() + ": i/o timeout";
            }
            case CURLE_GOT_NOTHING:
                return "EOF";
            case CURLE_PARTIAL_FILE:
                return "unexpected EOF";
            case CURLE_TOO_MANY_REDIRECTS:
                return "stopped after 10 redirects";
            case CURLE_UNSUPPORTED_PROTOCOL:
                return "unsupported protocol scheme " + quote(target_.scheme);
            default:
                break;
        }
        if (errbuf_[0]) return errbuf_;
        return c_->easy_strerror(rc);
    }

    Error fail(const std::string& cause) const {
        return Error(go_method(req_.method) + " " + quote(redact_password(req_.url)) + ": " + cause);
    }

    // Ends the transfer now. The connection goes with it: a half-read answer cannot be reused,
    // and the peer should see the close at once.
    Error abort(const std::string& cause) {
        if (added_) {
            c_->easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
            c_->multi_remove_handle(multi_, easy_);
            added_ = false;
        }
        return fail(cause);
    }

    HttpClient::Pool& pool_;
    const ClientOptions& options_;
    const Ctx& ctx_;
    const ClientRequest& req_;
    Target target_;
    Transfer t_;
    SlistGuard headers_;
    const CurlLibrary* c_ = nullptr;  // set once curl is started
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    bool added_ = false;
    char errbuf_[CURL_ERROR_SIZE];
    std::string proxy_;    // the proxy of a checked transfer; empty: it connects directly
    std::string refusal_;  // why the destination check refused a connection
};

}  // namespace

HttpClient::HttpClient(ClientOptions options)
    : options_(options), pool_(std::make_shared<Pool>(options)) {}

HttpClient::HttpClient(ClientOptions options, std::shared_ptr<Pool> pool)
    : options_(options), pool_(std::move(pool)) {}

HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::send(const Ctx& ctx, const ClientRequest& req) const {
    return Run(*pool_, options_, ctx, req, nullptr).go();
}

Result<ClientResponse> HttpClient::stream_lines(const Ctx& ctx, const ClientRequest& req,
                                                const std::function<bool(std::string_view)>& on_line) const {
    return Run(*pool_, options_, ctx, req, &on_line).go();
}

Result<ClientResponse> HttpClient::stream_body(const Ctx& ctx, const ClientRequest& req,
                                               const std::function<bool(const ClientResponse&)>& on_head,
                                               const std::function<bool(std::string_view)>& on_data) const {
    Run run(*pool_, options_, ctx, req, nullptr);
    run.pass_through(&on_head, &on_data);
    return run.go();
}

HttpClient HttpClient::with_timeout(Clock::duration timeout) const {
    ClientOptions o = options_;
    o.timeout = timeout;
    return HttpClient(o, pool_);
}

}  // namespace kw::net
