#pragma once
// The web client's files, packed at build time and linked into the program.

#include <map>
#include <string>
#include <string_view>

namespace kw::assets {

// Every packed file by name: "page/index.html" is the application page, "public/..." the
// tree served under /assets/.
const std::map<std::string, std::string_view, std::less<>>& files();

// The application page served at "/".
std::string_view page();

}  // namespace kw::assets
