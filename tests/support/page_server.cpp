#include "support/page_server.h"

#include <fmt/format.h>

namespace kw::testing {

namespace {

void send(net::ResponseWriter& w, int status, const std::string& body, const std::string& type = "text/html; charset=utf-8") {
    w.header().set("Content-Type", type);
    w.write_header(status);
    w.write(body);
}

void redirect(net::ResponseWriter& w, const std::string& location) {
    w.header().set("Location", location);
    w.write_header(302);
}

std::string results_page() {
    std::string items;
    for (int i = 1; i <= 12; ++i) {
        std::string href = i == 1 ? "//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fone%3Fa%3D1%26b%3D2&amp;rut=abc"
                                  : fmt::format("https://example.org/{}", i);
        items += fmt::format(
            "<div class=\"result results_links\">\n"
            "  <h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" href=\"{}\">Result <b>{}</b> &amp; more</a></h2>\n"
            "  <a class=\"result__snippet\" href=\"{}\">Snippet &lt;{}&gt; of the <b>result</b></a>\n"
            "</div>\n",
            href, i, href, i);
    }
    return "<!DOCTYPE html><html><head><title>results</title></head><body>\n" + items + "</body></html>\n";
}

}  // namespace

PageServer::PageServer() {
    server_ = std::make_unique<net::HttpServer>("127.0.0.1:0", [this](net::Request& r, net::ResponseWriter& w) { handle(r, w); });
    auto st = server_->listen();
    if (!st) throw std::runtime_error("page server: " + st.error().message());
    port_ = server_->port();
    thread_ = std::thread([this] { (void)server_->serve(); });
}

PageServer::~PageServer() {
    // Requests that still wait (/hang) end with the shutdown's deadline.
    (void)server_->shutdown(Ctx::background().with_timeout(std::chrono::milliseconds(500)));
    thread_.join();
}

std::string PageServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<std::string> PageServer::targets() const {
    std::lock_guard lock(mu_);
    return targets_;
}

std::string PageServer::last_user_agent() const {
    std::lock_guard lock(mu_);
    return user_agent_;
}

void PageServer::handle(net::Request& r, net::ResponseWriter& w) {
    {
        std::lock_guard lock(mu_);
        targets_.push_back(r.target);
        user_agent_ = r.headers.get("User-Agent");
    }
    const std::string& p = r.path;
    if (p == "/html/") return send(w, 200, results_page());
    if (p == "/html-empty/html/") return send(w, 200, "<html><body>No results.</body></html>");
    if (p == "/page")
        return send(w, 200,
                    std::string("<html><head><title>Article</title></head>\n<body>\n<h1>Headline</h1>\n\n\n\n<p>") +
                        kPageMarker + "</p>\n<p>Second   paragraph\twith  spaces.</p>\n</body></html>");
    if (p == "/scripted")
        return send(w, 200,
                    "<html><head><STYLE>body { color: red }</style><script type=\"text/javascript\">\nvar x = '<p>hidden</p>';\n"
                    "</SCRIPT></head><body><p>Visible &amp;lt;text&amp;gt;</p><noscript>enable js</noscript>"
                    "<p>Tom &amp; Jerry&#39;s</p></body></html>");
    if (p == "/only-script") return send(w, 200, "<script>document.write('hi')</script>");
    if (p == "/missing") return send(w, 404, "<html><body><h1>Not Found</h1>\n<p>No page here.</p></body></html>");
    if (p == "/long") return send(w, 200, "<p>" + std::string(7999, 'a') + "\xc3\xa9 and more</p>");
    if (p.starts_with("/redirect/")) {
        int n = std::atoi(p.substr(10).c_str());
        return redirect(w, n <= 1 ? "/page" : "/redirect/" + std::to_string(n - 1));
    }
    if (p.starts_with("/away/")) return redirect(w, "http://127.0.0.1:" + std::to_string(std::atoi(p.c_str() + 6)) + "/page");
    if (p == "/loop") return redirect(w, "/loop");
    if (p == "/to-ftp") return redirect(w, "ftp://127.0.0.1:1/file.txt");
    if (p == "/endless") {
        w.header().set("Content-Type", "text/html");
        w.write_header(200);
        std::string block;
        for (int i = 0; i < 8192; ++i) block += "<p></p> ";  // eight bytes: the read cap ends between tags
        for (size_t total = 0; total < (256u << 20);) {
            size_t n = w.write(block);
            endless_written_ += n;
            total += n;
            if (n < block.size() || !w.flush()) return;
        }
        return;
    }
    if (p == "/hang") {
        r.ctx.wait();
        return;
    }
    send(w, 404, "404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace kw::testing
