// The application page, the embedded static assets and the development pages.

#include <set>

#include "api/server.h"
#include "assets/archive.h"
#include "base/fsutil.h"

namespace kw::api {

namespace {

std::string content_type_for(std::string_view name) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".svg", "image/svg+xml"},              {".png", "image/png"},
        {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                  {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},                {".wasm", "application/wasm"},
        {".ttf", "font/ttf"},                   {".woff", "font/woff"},
        {".woff2", "font/woff2"},               {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"}, {".map", "application/json"},
        {".xml", "text/xml; charset=utf-8"},
    };
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
    std::string ext(name.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, t] : types)
        if (ext == e) return t;
    return "application/octet-stream";
}

std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Parses a single "bytes=" range against `size`. Returns false for an unsatisfiable or
// malformed range; sets *whole when the header asks for several ranges (served whole).
bool parse_range(const std::string& header, size_t size, size_t* start, size_t* len, bool* whole) {
    *whole = false;
    if (!header.starts_with("bytes=")) return false;
    std::string spec = header.substr(6);
    if (spec.find(',') != std::string::npos) {
        *whole = true;
        return true;
    }
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return false;
    std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    try {
        if (a.empty()) {  // suffix: the last b bytes
            size_t n = std::stoull(b);
            if (n == 0) return false;
            n = std::min(n, size);
            *start = size - n;
            *len = n;
            return true;
        }
        size_t s = std::stoull(a);
        if (s >= size) return false;
        size_t e = b.empty() ? size - 1 : std::min<size_t>(std::stoull(b), size - 1);
        if (e < s) return false;
        *start = s;
        *len = e - s + 1;
        return true;
    } catch (...) {
        return false;
    }
}

void serve_bytes(net::Request& r, net::ResponseWriter& w, std::string_view data, const std::string& name) {
    std::string type = content_type_for(name);
    if (!type.empty()) w.header().set("Content-Type", type);
    w.header().set("Accept-Ranges", "bytes");
    std::string range = r.headers.get("Range");
    if (!range.empty()) {
        size_t start = 0, len = 0;
        bool whole = false;
        if (!parse_range(range, data.size(), &start, &len, &whole)) {
            w.header().set("Content-Range", "bytes */" + std::to_string(data.size()));
            net::reply_error(w, "invalid range: failed to overlap", 416);
            return;
        }
        if (!whole) {
            w.header().set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + len - 1) +
                                                "/" + std::to_string(data.size()));
            w.header().set("Content-Length", std::to_string(len));
            w.write_header(206);
            w.write(data.substr(start, len));
            return;
        }
    }
    w.header().set("Content-Length", std::to_string(data.size()));
    w.write_header(200);
    w.write(data);
}

// What the page may load and who may show it. Everything comes from the page's own origin:
// scripts (Monaco's loader adds script tags, never evaluates text), workers (Monaco starts
// its language workers from blob: URLs), fetches and WebSockets. Styles may be inline, as
// Monaco and xterm set element styles and add style sheets at run time. Images come from the
// page or inline data only, so a rendered answer cannot send what it holds to another host
// by naming an image there; no site may frame the page to trick clicks out of it.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'none'";

void page_security_headers(net::ResponseWriter& w) {
    w.header().set("Content-Security-Policy", kContentSecurityPolicy);
    w.header().set("X-Frame-Options", "DENY");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Referrer-Policy", "no-referrer");
}

}  // namespace

void Handlers::ServeAppUI(net::Request& r, net::ResponseWriter& w) {
    if (r.path != "/") {
        net::reply_error(w, "404 page not found", 404);
        return;
    }
    noStore(w);
    page_security_headers(w);
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write_header(200);
    w.write(assets::page());
}

void Handlers::ServeAsset(net::Request& r, net::ResponseWriter& w) {
    noStore(w);
    page_security_headers(w);
    std::string rel = r.path.substr(std::string_view("/assets/").size());
    if (rel == "index.html" || rel.ends_with("/index.html")) {
        net::reply_redirect(r, w, "./", 301);
        return;
    }
    const auto& files = assets::files();
    std::string key = "public/" + rel;
    if (!rel.empty() && !rel.ends_with('/')) {
        if (auto it = files.find(key); it != files.end()) {
            serve_bytes(r, w, it->second, rel);
            return;
        }
        // A folder asked for without its slash: send the browser to the folder.
        if (auto it = files.lower_bound(key + "/"); it != files.end() && it->first.starts_with(key + "/")) {
            std::string base = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
            net::reply_redirect(r, w, base + "/", 301);
            return;
        }
        net::reply_error(w, "404 page not found", 404);
        return;
    }
    // A folder: list what lies directly in it.
    std::set<std::string> entries;
    for (auto it = files.lower_bound(key); it != files.end() && it->first.starts_with(key); ++it) {
        std::string rest = it->first.substr(key.size());
        size_t slash = rest.find('/');
        entries.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
    }
    if (entries.empty()) {
        net::reply_error(w, "404 page not found", 404);
        return;
    }
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : entries) body += "<a href=\"" + html_escape(e) + "\">" + html_escape(e) + "</a>\n";
    body += "</pre>\n";
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write_header(200);
    w.write(body);
}

// Development pages are read from web/ under the working folder on every request, so
// they can be edited without rebuilding.
net::Handler dev_page(const std::string& file) {
    return [file](net::Request& r, net::ResponseWriter& w) {
        page_security_headers(w);
        auto data = read_file("web/" + file);
        if (!data) {
            net::reply_error(w, "404 page not found", 404);
            return;
        }
        serve_bytes(r, w, *data, file);
    };
}

}  // namespace kw::api
