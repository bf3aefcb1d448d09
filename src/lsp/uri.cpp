#include "lsp/uri.h"

#include "base/strings.h"
#include "net/http.h"
#include "net/router.h"

namespace kw::lsp {

namespace {

// Go's shouldEscape for a URL path: unreserved characters and $&+,/:;=@ stay as they are.
bool keep_in_path(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '_': case '.': case '~':
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string file_uri(const std::string& abs_path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    out.reserve(out.size() + abs_path.size());
    for (unsigned char c : abs_path) {
        if (keep_in_path(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string relToURI(const std::string& root, const std::string& rel) {
    if (rel.empty() || rel == ".") return file_uri(root);
    std::string base = trim_trailing_slashes(root);
    return file_uri(base + "/" + rel);
}

std::optional<std::string> uriToRel(const std::string& root, const std::string& uri) {
    if (uri.size() < 5 || to_lower(uri.substr(0, 5)) != "file:") return std::nullopt;
    std::string rest = uri.substr(5);
    if (rest.starts_with("//")) {
        // An authority may only name this machine.
        size_t slash = rest.find('/', 2);
        std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (!host.empty() && to_lower(host) != "localhost") return std::nullopt;
        rest = slash == std::string::npos ? "" : rest.substr(slash);
    }
    std::string path;
    if (!rest.starts_with("/") || !net::url_unescape(rest, &path, false)) return std::nullopt;
    path = net::clean_path(path);
    std::string base = trim_trailing_slashes(root);
    std::string prefix = base + "/";
    if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
    return trim_trailing_slashes(path.substr(prefix.size()));
}

}  // namespace kw::lsp
