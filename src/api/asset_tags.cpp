/*
 * Computes short digests over groups of embedded files and rewrites a page's asset links to carry
 * them, then splits such a link's path again when it is requested. The two rewriters can run in
 * either order: the one for the page's own files passes over library links and links already
 * tagged, and the other matches only untagged library links.
 */
#include "api/asset_tags.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

namespace kw::api {

namespace {

using Files = std::map<std::string, std::string_view, std::less<>>;

// The tag over the entries below `prefix`, leaving out those below `skip` (when given).
std::string digest_tag(const Files& files, std::string_view prefix, std::string_view skip) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // The map is sorted by name, so the entries sharing a prefix lie side by side, and the order
    // fed to the digest does not depend on how the map was filled.
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it) {
        if (!skip.empty() && it->first.starts_with(skip)) continue;
        // Name, a NUL, the length, then the bytes: no two different trees feed the same stream.
        const uint64_t len = it->second.size();
        // The extra byte is the NUL that std::string keeps after its characters.
        EVP_DigestUpdate(ctx.get(), it->first.data(), it->first.size() + 1);
        EVP_DigestUpdate(ctx.get(), &len, sizeof len);
        EVP_DigestUpdate(ctx.get(), it->second.data(), it->second.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &n);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Eight bytes give sixteen digits, high half first: 0x3f becomes "3f".
    for (unsigned int i = 0; i < 8 && i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace

std::string vendor_tag(const Files& files) { return digest_tag(files, "public/vendor/", ""); }

std::string app_tag(const Files& files) { return digest_tag(files, "public/", "public/vendor/"); }

// With tag ab12, src="/assets/app.js" becomes src="/assets/~ab12/app.js".
std::string tag_app_references(std::string_view page, std::string_view tag, const std::vector<std::string>& modules) {
    constexpr std::string_view needle = "=\"/assets/";
    std::string out;
    out.reserve(page.size() + 64 + modules.size() * 64);
    size_t at = 0;
    for (size_t hit; (hit = page.find(needle, at)) != std::string_view::npos; at = hit + needle.size()) {
        out.append(page.substr(at, hit + needle.size() - at));
        std::string_view rest = page.substr(hit + needle.size());
        if (!rest.starts_with('~') && !rest.starts_with("vendor/")) {
            out += '~';
            out.append(tag);
            out += '/';
        }
    }
    out.append(page.substr(at));
    if (modules.empty()) return out;
    std::string links;
    for (const auto& m : modules) links += "  <link rel=\"modulepreload\" href=\"/assets/~" + std::string(tag) + "/" + m + "\">\n";
    // The links go in after the rewriting and already carry the tag; a page without </head> gets
    // none.
    if (size_t head = out.find("</head>"); head != std::string::npos) out.insert(head, links);
    return out;
}

std::string tag_vendor_references(std::string_view page, std::string_view tag) {
    constexpr std::string_view needle = "=\"/assets/vendor/";
    std::string out;
    out.reserve(page.size() + 64);
    size_t at = 0;
    for (size_t hit; (hit = page.find(needle, at)) != std::string_view::npos; at = hit + needle.size()) {
        out.append(page.substr(at, hit - at));
        out.append("=\"/assets/~");
        out.append(tag);
        out.append("/vendor/");
    }
    out.append(page.substr(at));
    return out;
}

// "~ab12/vendor/x.js" gives "ab12" and "vendor/x.js". An empty tag or a missing slash returns
// false and leaves both outputs alone. The results are views into rel and live only as long as its
// text.
bool split_tagged_asset(std::string_view rel, std::string_view* tag, std::string_view* rest) {
    if (!rel.starts_with('~')) return false;
    size_t slash = rel.find('/');
    if (slash == std::string_view::npos || slash == 1) return false;
    *tag = rel.substr(1, slash - 1);
    *rest = rel.substr(slash + 1);
    return true;
}

}  // namespace kw::api
