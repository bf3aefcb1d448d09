// The folder picker's endpoint on a real server: names from the home folder down, the
// folders opened before, and refusals for everything else.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>

#include "support/api_stack.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using nlohmann::json;

// Points HOME somewhere else for one test.
class HomeScope {
public:
    // HOME belongs to the whole process, so the old value is kept for the destructor. It is copied
    // into a string because setenv may invalidate the pointer getenv returned.
    explicit HomeScope(const std::string& home) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    // An empty saved value stands for HOME not having been set, so the variable is removed again.
    ~HomeScope() {
        if (old_.empty()) ::unsetenv("HOME");
        else ::setenv("HOME", old_.c_str(), 1);
    }

private:
    std::string old_;
};

// Percent-encodes byte by byte for a query value, leaving "/" and "~" readable. The byte is
// unsigned so that isalnum gets a value it accepts and both table indexes stay within 0 to 15: a
// space, 0x20, gives digits 2 and 0, so "%20".
std::string encode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
    }
    return out;
}

TEST(Folders, BrowsesFromHomeAndFoldersOpenedBefore) {
    TempDir home, elsewhere;
    home.write("code/app/main.go", "package main // SECRET\n");
    home.write("code/.cache/x", "");
    home.write("readme.txt", "SECRET");
    elsewhere.write("project/sub/a.txt", "SECRET");
    elsewhere.write("private/key", "SECRET");
    // A link that lies inside the home folder but leads out of it. Judging by the path's text
    // alone would let it through.
    ASSERT_EQ(::symlink(elsewhere.file("private").c_str(), home.file("code/escape").c_str()), 0);
    // Set before the stack starts, and, being declared earlier, restored only after the stack is
    // gone.
    HomeScope scope(home.path());
    ApiStack stack;
    const int port = stack.port();
    auto get = [&](const std::string& query) { return http(port, "GET", "/api/folders" + query); };

    auto top = get("");
    ASSERT_EQ(top.status, 200) << top.body;
    // Only folders are named: readme.txt is missing from the list.
    EXPECT_EQ(top.body, "{\"path\":\"" + home.path() + "\",\"home\":\"" + home.path() +
                           "\",\"folders\":[\"code\"],\"truncated\":false}\n");
    auto code = json::parse(get("?path=" + encode("~/code")).body);
    EXPECT_EQ(code["folders"], json({"app"})) << code;
    EXPECT_EQ(code["parent"], home.path());
    // Asking for hidden folders adds .cache, yet the "escape" link stays unlisted.
    EXPECT_EQ(json::parse(get("?hidden=true&path=" + encode(home.file("code"))).body)["folders"], json({".cache", "app"}));
    for (const auto& r : {top, get("?path=" + encode(home.file("code/app")))}) EXPECT_EQ(r.body.find("SECRET"), std::string::npos);

    auto escape = get("?path=" + encode(home.file("code/escape")));
    EXPECT_EQ(escape.status, 403) << escape.body;
    // The refusals differ by cause: 403 for a folder out of bounds, 404 for a path that is a file,
    // 400 for one that is not absolute or under "~".
    EXPECT_EQ(get("?path=" + encode(elsewhere.path())).status, 403);
    EXPECT_EQ(get("?path=" + encode(home.file("readme.txt"))).status, 404);
    EXPECT_EQ(get("?path=code").status, 400);

    // A folder opened once can be browsed from then on, below itself only.
    auto opened = http(port, "POST", "/api/workspace/root", "Content-Type: application/json\r\n",
                       json({{"path", elsewhere.file("project")}}).dump());
    ASSERT_EQ(opened.status, 200) << opened.body;
    auto project = get("?path=" + encode(elsewhere.file("project")));
    EXPECT_EQ(project.status, 200) << project.body;
    EXPECT_EQ(json::parse(project.body)["folders"], json({"sub"}));
    // The opened project's sibling is still refused, so opening a folder grants nothing beside or
    // above it.
    EXPECT_EQ(get("?path=" + encode(elsewhere.file("private"))).status, 403);
}

}  // namespace
}  // namespace kw::testing
