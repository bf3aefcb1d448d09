#include "net/http.h"

namespace kw::net {

std::string Request::path_value(const std::string& name) const {
    auto it = path_params.find(name);
    return it == path_params.end() ? std::string() : it->second;
}

namespace {

// Calls fn(key, value) for every "key=value" pair of a raw query, decoded.
template <typename Fn>
void for_each_query_pair(std::string_view raw, Fn&& fn) {
    while (!raw.empty()) {
        size_t amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        size_t eq = pair.find('=');
        std::string key, value;
        if (!url_unescape(pair.substr(0, eq), &key, true)) continue;
        if (eq != std::string_view::npos && !url_unescape(pair.substr(eq + 1), &value, true)) continue;
        if (fn(key, value)) return;
    }
}

}  // namespace

std::string query_value(std::string_view raw_query, std::string_view name) {
    std::string out;
    for_each_query_pair(raw_query, [&](const std::string& k, const std::string& v) {
        if (k != name) return false;
        out = v;
        return true;
    });
    return out;
}

bool split_target(Request& r) {
    size_t q = r.target.find('?');
    r.raw_path = r.target.substr(0, q);
    if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
    // Absolute-form targets ("http://host/path") carry the path after the authority.
    if (r.raw_path.starts_with("http://") || r.raw_path.starts_with("https://")) {
        size_t slash = r.raw_path.find('/', r.raw_path.find("//") + 2);
        r.raw_path = slash == std::string::npos ? "/" : r.raw_path.substr(slash);
    }
    return !r.raw_path.empty() && r.raw_path.front() == '/' && url_unescape(r.raw_path, &r.path, false);
}

std::string Request::query(std::string_view name) const { return query_value(raw_query, name); }

namespace {

// Percent-encodes every byte outside the unreserved set and `keep`; `plus_for_space` writes
// a blank as '+' (form encoding).
std::string percent_escape(std::string_view s, std::string_view keep, bool plus_for_space) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && plus_for_space) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::string query_escape(std::string_view s) { return percent_escape(s, "", true); }

std::string path_escape(std::string_view s) { return percent_escape(s, "$&+:=@", false); }

bool Request::has_query(std::string_view name) const {
    bool found = false;
    for_each_query_pair(raw_query, [&](const std::string& k, const std::string&) { return found = (k == name); });
    return found;
}

bool url_unescape(std::string_view in, std::string* out, bool plus_is_space) {
    out->clear();
    out->reserve(in.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size()) return false;
            int hi = hex(in[i + 1]);
            int lo = hex(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out->push_back(' ');
        } else {
            out->push_back(c);
        }
    }
    return true;
}

std::string_view status_text(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 416: return "Requested Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

void reply_error(ResponseWriter& w, std::string_view message, int status) {
    auto& h = w.header();
    h.del("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.write_header(status);
    std::string body(message);
    body.push_back('\n');
    w.write(body);
}

void reply_redirect(Request& r, ResponseWriter& w, const std::string& location, int status) {
    w.header().set("Location", location);
    if (r.method == "GET" || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write_header(status);
    if (r.method == "GET") {
        std::string body = "<a href=\"" + location + "\">" + std::string(status_text(status)) + "</a>.\n\n";
        w.write(body);
    }
}

}  // namespace kw::net
