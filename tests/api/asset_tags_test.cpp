/*
 * Checks how asset names are tied to the content of the files behind them. A tree of paths and
 * contents gives two separate tags, one for the vendor libraries and one for the page's own files,
 * so a change in one group leaves the other's tag alone. The tags are then written into the page's
 * references as a "~tag/" folder, and a requested name is split back into tag and remaining path.
 * The contents are views, so the text they refer to must outlive the map.
 */
#include "api/asset_tags.h"

#include <gtest/gtest.h>

namespace kw::api {
namespace {

using Files = std::map<std::string, std::string_view, std::less<>>;

TEST(AssetTags, TagFollowsTheLibrariesOnly) {
    Files base = {{"page/index.html", "<p>"}, {"public/app.js", "a"}, {"public/vendor/m/x.js", "xx"},
                  {"public/vendor/m/y.css", "yy"}};
    const std::string tag = vendor_tag(base);
    EXPECT_EQ(tag.size(), 16u);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;

    Files app_changed = base;
    app_changed["public/app.js"] = "b";
    app_changed["page/index.html"] = "<div>";
    EXPECT_EQ(vendor_tag(app_changed), tag);

    Files byte_changed = base;
    byte_changed["public/vendor/m/x.js"] = "xy";
    // The bytes stay the same and the name alone changes, so names must count towards the tag.
    Files renamed = base;
    renamed.erase("public/vendor/m/y.css");
    renamed["public/vendor/m/z.css"] = "yy";
    // The same bytes cut differently between two files are another tree.
    Files moved = base;
    // Joined together, both trees read "xxyy": "xx" + "yy" before and "xxy" + "y" now. The tag
    // must therefore take in where each file ends.
    moved["public/vendor/m/x.js"] = "xxy";
    moved["public/vendor/m/y.css"] = "y";
    for (const Files* other : {&byte_changed, &renamed, &moved}) EXPECT_NE(vendor_tag(*other), tag);
}

TEST(AssetTags, PageReferencesPointAtTheTaggedFolder) {
    // In the third case the quoted path in the text stays as it is, so a quote in front of the
    // path is not enough to have it rewritten; the rewritten ones are attribute values.
    struct Case {
        const char* page;
        const char* want;
    } cases[] = {
        {R"(<script src="/assets/vendor/m/loader.js" defer></script>)",
         R"(<script src="/assets/~t1/vendor/m/loader.js" defer></script>)"},
        {R"(<html data-vendor="/assets/vendor/"><link href="/assets/vendor/a.css">)",
         R"(<html data-vendor="/assets/~t1/vendor/"><link href="/assets/~t1/vendor/a.css">)"},
        // The page's own files and mere mentions in text keep their names.
        {R"(<script src="/assets/app.js"></script> see /assets/vendor/ or "/assets/vendor/x")",
         R"(<script src="/assets/app.js"></script> see /assets/vendor/ or "/assets/vendor/x")"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tag_vendor_references(c.page, "t1"), c.want) << c.page;

    std::string_view tag, rest;
    ASSERT_TRUE(split_tagged_asset("~abc/vendor/x.js", &tag, &rest));
    EXPECT_EQ(tag, "abc");
    EXPECT_EQ(rest, "vendor/x.js");
    // These lack a tilde, a tag after the tilde, or a slash after the tag. Such names must be left
    // to ordinary lookup.
    for (const char* plain : {"vendor/x.js", "~/x.js", "~abc", "app.js"}) EXPECT_FALSE(split_tagged_asset(plain, &tag, &rest)) << plain;
}

TEST(AssetTags, TheAppTagFollowsThePagesOwnFilesOnly) {
    Files base = {{"page/index.html", "<p>"}, {"public/app.js", "a"}, {"public/js/x.js", "x"}, {"public/vendor/m/x.js", "xx"}};
    const std::string tag = app_tag(base);
    EXPECT_EQ(tag.size(), 16u);
    Files library_changed = base;
    library_changed["public/vendor/m/x.js"] = "xy";
    EXPECT_EQ(app_tag(library_changed), tag);
    Files script_changed = base;
    script_changed["public/js/x.js"] = "y";
    Files added = base;
    // An empty file adds no content, yet its name must change the tag.
    added["public/js/new.js"] = "";
    for (const Files* other : {&script_changed, &added}) EXPECT_NE(app_tag(*other), tag);
}

TEST(AssetTags, OwnFilesPointAtTheirTaggedFolderAndModulesArePreloaded) {
    // The second case holds a library reference that already has a tag, so the page can go through
    // vendor tagging first without its result being altered here.
    struct Case {
        const char* page;
        const char* want;
    } cases[] = {
        {R"(<link href="/assets/app.css"><script type="module" src="/assets/app.js"></script>)",
         R"(<link href="/assets/~a1/app.css"><script type="module" src="/assets/~a1/app.js"></script>)"},
        // Libraries, names already tagged, and mere mentions keep their names.
        {R"(<script src="/assets/vendor/m.js"></script><script src="/assets/~v1/vendor/m.js"></script> see /assets/x.js)",
         R"(<script src="/assets/vendor/m.js"></script><script src="/assets/~v1/vendor/m.js"></script> see /assets/x.js)"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tag_app_references(c.page, "a1", {}), c.want) << c.page;
    // The preload links go in just before the closing head tag, in the order given. A page without
    // that tag comes back unchanged, with no links.
    EXPECT_EQ(tag_app_references("<head><title>t</title></head><body>", "a1", {"app.js", "js/x.js"}),
              "<head><title>t</title>  <link rel=\"modulepreload\" href=\"/assets/~a1/app.js\">\n"
              "  <link rel=\"modulepreload\" href=\"/assets/~a1/js/x.js\">\n</head><body>");
    EXPECT_EQ(tag_app_references("no head", "a1", {"app.js"}), "no head");
}

}  // namespace
}  // namespace kw::api
