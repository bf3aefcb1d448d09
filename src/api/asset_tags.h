#pragma once
// Content-tagged names for the browser libraries. The page names them under
// /assets/~<tag>/vendor/..., where the tag is a digest of every library file, so a browser
// may keep them for a year: a build with other libraries has another tag, and the page
// (never cached) names the new one. The page's own scripts keep plain names and are not
// cached, so a changed page never meets stale scripts.

#include <map>
#include <string>
#include <string_view>

namespace kw::api {

// The first 16 hexadecimal digits of a SHA-256 over the names and contents of the
// "public/vendor/" entries of `files`.
std::string vendor_tag(const std::map<std::string, std::string_view, std::less<>>& files);

// `page` with each attribute value that starts with /assets/vendor/ (src="/assets/vendor/...",
// href=..., data-...=...) pointing into /assets/~<tag>/vendor/ instead.
std::string tag_vendor_references(std::string_view page, std::string_view tag);

// For a path below /assets/ of the form "~<tag>/<rest>": the tag and the rest.
bool split_tagged_asset(std::string_view rel, std::string_view* tag, std::string_view* rest);

}  // namespace kw::api
