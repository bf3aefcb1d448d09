// The folder picker's listing: names of folders only, and never a way out of its roots.

#include "workspace/folder_listing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace kw::workspace {
namespace {

using Names = std::vector<std::string>;

// Sets up two separate trees for each test: home, the single root that list() passes on, and
// outside, which must stay unreachable. The links planted in home cover targets inside, outside,
// missing, circular and not a folder.
class FolderListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The marker text is put in files on both sides, so that content showing up in a listing
        // can be recognised.
        home.write("notes.txt", "SECRET-CONTENT");
        home.write("src/app/main.go", "package main // SECRET-CONTENT\n");
        home.write("src/lib/.keep", "");
        home.write(".config/kw/config.yaml", "SECRET-CONTENT");
        home.write("work/.git/HEAD", "ref: refs/heads/main\n");
        outside.write("etc/passwd", "SECRET-CONTENT");
        outside.write("project/x.go", "");
        link(outside.path(), "out");                   // a folder outside the root
        link(outside.file("etc"), "src/deep-out");     // ... from deeper down
        link("../../" + outside.path(), "src/rel-out");  // ... through a relative path
        link("src/app", "app");                        // a folder inside: listed
        link("../src", "work/back");                   // inside, through "..": listed
        link("notes.txt", "notes-link");               // a file: not a folder
        link("missing", "dangling");
        // A link may be made before its target exists, which is what allows the two to point at
        // each other.
        link("loop-b", "loop-a");
        link("loop-a", "loop-b");
    }

    void link(const std::string& target, const std::string& name) {
        // The target is stored as written and resolved from the folder that holds the link, so
        // "../src" in work leads to home's src.
        ASSERT_EQ(::symlink(target.c_str(), home.file(name).c_str()), 0) << name;
    }

    // Tests that only need success or failure leave fault null; the ones that check the reason
    // pass a variable to receive it.
    Result<FolderListing> list(const std::string& path, FolderListingOptions opts = {},
                               FolderListingFault* fault = nullptr) {
        return ListFolders({home.path()}, path, opts, fault);
    }

    kw::testing::TempDir home;
    kw::testing::TempDir outside;
};

TEST_F(FolderListingTest, ListsFolderNamesAndNothingElse) {
    auto top = list(home.path());
    ASSERT_TRUE(top) << top.error().message();
    // app is a link to src/app and appears under its own name. .config is held back until hidden
    // is set.
    EXPECT_EQ(top->folders, (Names{"app", "src", "work"}));
    EXPECT_EQ(top->path, home.path());
    EXPECT_EQ(top->parent, "") << "a root has nothing above it";
    EXPECT_FALSE(top->truncated);

    FolderListingOptions hidden;
    hidden.hidden = true;
    EXPECT_EQ(list(home.path(), hidden)->folders, (Names{".config", "app", "src", "work"}));
    // Unlike the workspace tree, which leaves .git out altogether, the listing shows it once
    // hidden folders are asked for.
    EXPECT_EQ(list(home.file("work"), hidden)->folders, (Names{".git", "back"}));

    auto src = list(home.file("src"));
    ASSERT_TRUE(src);
    EXPECT_EQ(src->folders, (Names{"app", "lib"}));
    EXPECT_EQ(src->parent, home.path());
    // Links inside the root are entered as the folders they reach.
    EXPECT_EQ(list(home.file("app"))->folders, Names{});
    // back leads to src through "..", which is fine because the place it reaches is still under
    // the root.
    EXPECT_EQ(list(home.file("work/back"))->folders, (Names{"app", "lib"}));

    // A listing carries names only: no file, no content, wherever it is taken.
    for (const char* where : {"", "/src", "/src/app", "/work", "/.config/kw"}) {
        // The empty suffix stands for the root itself. Hidden folders are on, so .config/kw, whose
        // only entry is a file, is visited as well.
        auto l = list(home.path() + where, hidden);
        ASSERT_TRUE(l) << where;
        for (const auto& name : l->folders) {
            EXPECT_EQ(name.find("SECRET"), std::string::npos) << where;
            EXPECT_NE(name, "notes.txt") << where;
            EXPECT_NE(name, "main.go") << where;
            EXPECT_NE(name, "config.yaml") << where;
        }
    }
}

TEST_F(FolderListingTest, NoWayOutOfTheRoots) {
    // The expected fault depends on where a path ends up. kOutside covers what resolves beyond the
    // roots, including "src/../../", and also a link cycle. kNotFound covers paths within the root
    // that are missing or lead to a file. kBadPath covers relative and empty paths, which are not
    // resolved against a root.
    struct Case {
        std::string path;
        FolderListingFault fault;
    } cases[] = {
        {home.file("out"), FolderListingFault::kOutside},
        {home.file("out/etc"), FolderListingFault::kOutside},
        {home.file("src/deep-out"), FolderListingFault::kOutside},
        {home.file("src/rel-out"), FolderListingFault::kOutside},
        {home.file("src/../../"), FolderListingFault::kOutside},
        {home.path() + "/..", FolderListingFault::kOutside},
        {outside.path(), FolderListingFault::kOutside},
        {"/", FolderListingFault::kOutside},
        {home.file("loop-a"), FolderListingFault::kOutside},
        {home.file("notes.txt"), FolderListingFault::kNotFound},
        {home.file("notes-link"), FolderListingFault::kNotFound},
        {home.file("dangling"), FolderListingFault::kNotFound},
        {home.file("nope"), FolderListingFault::kNotFound},
        {"src", FolderListingFault::kBadPath},
        {"", FolderListingFault::kBadPath},
    };
    for (const auto& c : cases) {
        // Starts as kNone, so a failure that does not report its reason is caught by the
        // comparison below.
        FolderListingFault fault = FolderListingFault::kNone;
        auto l = list(c.path, {}, &fault);
        EXPECT_FALSE(l) << c.path;
        // Compared as integers so that a mismatch prints readable values. The error text is taken
        // only when the call failed, since a successful result has none.
        EXPECT_EQ(static_cast<int>(fault), static_cast<int>(c.fault)) << c.path << ": " << (l ? "" : l.error().message());
    }
    // Links that leave the root, and links to what is no folder, are not listed either.
    auto top = list(home.path());
    ASSERT_TRUE(top);
    for (const char* hidden : {"out", "notes-link", "dangling", "loop-a", "loop-b"})
        EXPECT_EQ(std::count(top->folders.begin(), top->folders.end(), hidden), 0) << hidden;
    // deep-out and rel-out are missing here, so links are judged the same way below the root as at
    // the top.
    EXPECT_EQ(list(home.file("src"))->folders, (Names{"app", "lib"}));

    // Another root opens its own subtree, and only that.
    auto project = ListFolders({home.path(), outside.file("project")}, outside.file("project"), {});
    // project holds only a file, so an empty list is a success and not a sign of refusal.
    ASSERT_TRUE(project) << project.error().message();
    EXPECT_EQ(project->folders, Names{});
    // etc sits beside project under the same parent; opening one folder as a root must not open
    // its siblings.
    EXPECT_FALSE(ListFolders({home.path(), outside.file("project")}, outside.file("etc"), {}));
}

TEST_F(FolderListingTest, LongListsAreCut) {
    // Counting from 100 keeps the numbers at three digits, so name order equals numeric order:
    // d100 to d129.
    for (int i = 0; i < 30; ++i) home.write("many/d" + std::to_string(100 + i) + "/x", "");
    FolderListingOptions opts;
    opts.limit = 10;
    auto l = list(home.file("many"), opts);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->folders.size(), 10u);
    // Directories are read in no fixed order, so having the lowest name in front means the cut
    // must not simply keep whichever ten came first.
    EXPECT_EQ(l->folders.front(), "d100");
    // Thirty folders against a limit of ten: the flag is how a caller learns that the list is
    // incomplete.
    EXPECT_TRUE(l->truncated);
}

}  // namespace
}  // namespace kw::workspace
