#pragma once
// Content-tagged names for the page's files. The page names the browser libraries under
// /assets/~<tag>/vendor/..., where the tag is a digest of every library file, and its own
// scripts and styles under /assets/~<app tag>/..., a digest of those; a browser may keep
// both for a year: a build with other files has other tags, and the page (never cached)
// names the new ones. The page's own modules import each other by relative names, so one
// tagged folder serves them all; the plain names stay served, uncached (for a page from
// before an upgrade, and for development pages).

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kw::api {

// The first 16 hexadecimal digits of a SHA-256 over the names and contents of the
// "public/vendor/" entries of `files`.
std::string vendor_tag(const std::map<std::string, std::string_view, std::less<>>& files);

// The same digest over the page's own files: the "public/" entries outside "public/vendor/".
std::string app_tag(const std::map<std::string, std::string_view, std::less<>>& files);

// `page` with each attribute value that starts with /assets/ and is not tagged yet (nor a
// library) pointing into /assets/~<tag>/ instead, and a modulepreload link for each of
// `modules` (paths below /assets/) in front of </head>, so the browser fetches the whole
// module graph at once instead of one import level after another.
std::string tag_app_references(std::string_view page, std::string_view tag, const std::vector<std::string>& modules);

// `page` with each attribute value that starts with /assets/vendor/ (src="/assets/vendor/...",
// href=..., data-...=...) pointing into /assets/~<tag>/vendor/ instead.
std::string tag_vendor_references(std::string_view page, std::string_view tag);

// For a path below /assets/ of the form "~<tag>/<rest>": the tag and the rest.
bool split_tagged_asset(std::string_view rel, std::string_view* tag, std::string_view* rest);

}  // namespace kw::api
