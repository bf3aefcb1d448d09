// Symbolic links inside the folder must not carry any operation outside it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "workspace/fs.h"
#include "workspace_fixture.h"

namespace kw::workspace {
namespace {

class WorkspaceLinksTest : public WorkspaceFsTest {
protected:
    void SetUp() override {
        WorkspaceFsTest::SetUp();
        outside.write("secret.txt", "needle outside");
        outside.write("sub/deep.txt", "needle deep");
        put("src/a.go", "package a // needle\n");
        put(".env", "TOKEN=1");
        link("/etc", "etc");                           // a folder outside
        link(outside.file("secret.txt"), "secret");    // a file outside
        link(outside.file("nothing-yet"), "dangling"); // a file outside that a write would create
        link(outside.path(), "src/up");                // a parent of new files, deeper down
        link("loop2", "loop1");                        // a cycle
        link("loop1", "loop2");
        link("src", "alias");                          // inside: fine
        link("a.go", "src/same.go");                   // inside, relative to its folder: fine
        link(".env", "envlink");                       // inside, but onto a denied name
        link(".", "self");                             // the root itself
    }

    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), abs(name).c_str()), 0) << name;
    }

    kw::testing::TempDir outside;
};

TEST_F(WorkspaceLinksTest, NoOperationEscapesThroughALink) {
    const std::string out = "path outside workspace";
    struct Case {
        std::string what;
        std::function<std::string()> op;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"read through folder link", [&] { return outcome(fs->Read("etc/hostname")); }, out},
        {"tree of folder link", [&] { return outcome(fs->Tree("etc")); }, out},
        {"modtime through folder link", [&] { return outcome(fs->ModTime("etc/passwd")); }, out},
        {"read file link", [&] { return outcome(fs->Read("secret")); }, out},
        {"read lines of file link", [&] { return outcome(fs->ReadLines("secret", 1, 1)); }, out},
        {"write file link", [&] { return outcome(fs->Write("secret", "owned")); }, out},
        {"write dangling link", [&] { return outcome(fs->Write("dangling", "owned")); }, out},
        {"create dangling link", [&] { return outcome(fs->Create("dangling")); }, out},
        {"write below parent link", [&] { return outcome(fs->Write("src/up/new/f.txt", "owned")); }, out},
        {"create below parent link", [&] { return outcome(fs->Create("src/up/g.txt")); }, out},
        {"mkdir below parent link", [&] { return outcome(fs->Mkdir("src/up/newdir")); }, out},
        {"delete below parent link", [&] { return outcome(fs->Delete("src/up/secret.txt")); }, out},
        {"rename out through parent link", [&] { return outcome(fs->Rename("src/a.go", "src/up/a.go")); }, out},
        {"rename in through parent link", [&] { return outcome(fs->Rename("src/up/secret.txt", "stolen.txt")); }, out},
        {"walk through folder link",
         [&] {
             return outcome(fs->Walk("src/up/sub", [](const std::string&, const DirEntry&) { return WalkStep::Continue; }));
         },
         out},
        {"read cycle", [&] { return outcome(fs->Read("loop1")); },
         "stat " + abs("loop1") + ": too many levels of symbolic links"},
        {"read onto denied name", [&] { return outcome(fs->Read("envlink")); }, "path denied: envlink"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.op(), c.want) << c.what;
    EXPECT_EQ(contents(outside.file("secret.txt")), "needle outside");
    EXPECT_FALSE(std::filesystem::exists(outside.file("nothing-yet")));
    EXPECT_FALSE(std::filesystem::exists(outside.file("new")));
    EXPECT_FALSE(std::filesystem::exists(outside.file("g.txt")));
    EXPECT_FALSE(std::filesystem::exists(outside.file("newdir")));
    EXPECT_FALSE(std::filesystem::exists(outside.file("a.go")));
    EXPECT_TRUE(exists("src/a.go"));
}

TEST_F(WorkspaceLinksTest, LinksThatStayInsideWork) {
    EXPECT_EQ(outcome(fs->Read("alias/a.go")), "ok");
    EXPECT_EQ(outcome(fs->Read("src/same.go")), "ok");
    EXPECT_EQ(outcome(fs->Read("self/src/a.go")), "ok");
    ASSERT_EQ(outcome(fs->Write("alias/b.go", "package b")), "ok");
    EXPECT_EQ(contents(abs("src/b.go")), "package b");

    // Absolute links into the folder, which the kernel will not follow beneath it, are
    // walked element by element; a write through a link replaces what it points at and the
    // link stays a link.
    link(abs("src"), "abs_alias");
    link(abs("src/a.go"), "abs_file");
    EXPECT_EQ(outcome(fs->Read("abs_alias/a.go")), "ok");
    EXPECT_EQ(outcome(fs->Tree("abs_alias")), "ok");
    EXPECT_EQ(outcome(fs->ModTime("abs_file")), "ok");
    ASSERT_EQ(outcome(fs->Write("abs_file", "package a2")), "ok");
    ASSERT_EQ(outcome(fs->Write("src/same.go", "package a3")), "ok");
    EXPECT_EQ(contents(abs("src/a.go")), "package a3");
    EXPECT_TRUE(std::filesystem::is_symlink(abs("abs_file")));
    EXPECT_TRUE(std::filesystem::is_symlink(abs("src/same.go")));
    ASSERT_EQ(outcome(fs->Write("abs_alias/deep/er/new.go", "x")), "ok");
    EXPECT_EQ(contents(abs("src/deep/er/new.go")), "x");
    ASSERT_EQ(outcome(fs->Create("abs_alias/deep/made.txt")), "ok");
    ASSERT_EQ(outcome(fs->Rename("abs_alias/deep/made.txt", "abs_alias/deep/er/moved.txt")), "ok");
    EXPECT_TRUE(exists("src/deep/er/moved.txt"));
    ASSERT_EQ(outcome(fs->Delete("abs_alias/deep")), "ok");
    EXPECT_FALSE(exists("src/deep"));

    // Delete and rename act on the link itself, wherever it points.
    ASSERT_EQ(outcome(fs->Rename("secret", "moved-link")), "ok");
    ASSERT_EQ(outcome(fs->Delete("moved-link")), "ok");
    ASSERT_EQ(outcome(fs->Delete("src/up")), "ok");
    EXPECT_EQ(contents(outside.file("secret.txt")), "needle outside");
    EXPECT_EQ(contents(outside.file("sub/deep.txt")), "needle deep");
    EXPECT_EQ(outcome(fs->Delete("self")), "ok");
    EXPECT_TRUE(exists("src/a.go"));
}

TEST_F(WorkspaceLinksTest, WalksAndSearchesStayInsideAndEnd) {
    auto files = fs->ListFiles(0);
    ASSERT_TRUE(files.ok());
    for (const auto& f : *files) {
        EXPECT_EQ(f.find('/') == std::string::npos || f.rfind("src/", 0) == 0, true) << f;
        EXPECT_NE(f.rfind("src/up/", 0), 0u) << f;
    }
    auto found = fs->Search("needle", "", "", false, 0);
    ASSERT_TRUE(found.ok());
    std::string paths;
    for (const auto& m : *found) paths += m.path + " ";
    // The inside links to src/a.go are read through; nothing outside is.
    EXPECT_EQ(paths, "src/a.go src/same.go ");
    auto replaced = fs->ReplaceInFiles("needle", "pin", "", "", false, 0, true);
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(contents(outside.file("secret.txt")), "needle outside");
    EXPECT_EQ(contents(outside.file("sub/deep.txt")), "needle deep");
}

TEST_F(WorkspaceLinksTest, ARootOpenedThroughALinkIsWalked) {
    const std::string via = outside.file("root-link");
    ASSERT_EQ(::symlink(dir.path().c_str(), via.c_str()), 0);
    open(Config{via, 0, {}});
    EXPECT_EQ(fs->Root(), via);
    auto found = fs->Search("needle", "", "", false, 0);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ(found->front().path, "src/a.go");
    EXPECT_EQ(outcome(fs->Read(via + "/src/a.go")), "ok");
    EXPECT_EQ(outcome(fs->Read("secret")), "path outside workspace");
    std::string seen;
    ASSERT_TRUE(fs->Walk("alias", [&](const std::string& path, const DirEntry&) -> Result<WalkStep> {
        seen += path + " ";
        return WalkStep::Continue;
    }));
    EXPECT_EQ(seen, "alias alias/a.go alias/same.go alias/up ");
}

// A folder that flips between a real folder and a link to an outside one while operations
// run: a path checked and then opened again by name would land outside now and then. Each
// operation works on what it opened down from the root, so nothing outside is read, written,
// created or removed.
TEST_F(WorkspaceLinksTest, ALinkSwappedInMidOperationCarriesNothingOut) {
    kw::testing::TempDir away;
    away.write("f.txt", "OUTSIDE");
    put("race/f.txt", "inside");
    ASSERT_EQ(::symlink(away.path().c_str(), abs("race.swap").c_str()), 0);

    std::atomic<bool> done{false};
    std::atomic<int> flips{0};
    std::thread flipper([&] {
        while (!done.load()) {
            // Atomic: "race" is always there, a folder one moment and a link the next.
            if (::renameat2(AT_FDCWD, abs("race").c_str(), AT_FDCWD, abs("race.swap").c_str(), RENAME_EXCHANGE) == 0)
                flips.fetch_add(1);
        }
    });
    constexpr int kThreads = 4, kRounds = 1500;
    std::atomic<int> outside_reads{0}, inside_reads{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto r = fs->Read("race/f.txt");
                if (r && *r == "OUTSIDE") outside_reads.fetch_add(1);
                if (r && *r != "OUTSIDE") inside_reads.fetch_add(1);
                (void)fs->Write("race/f.txt", "written " + std::to_string(t));
                const std::string made = "race/new-" + std::to_string(t) + ".txt";
                (void)fs->Create(made);
                (void)fs->Delete(made);
                (void)fs->Mkdir("race/d" + std::to_string(t));
                (void)fs->Delete("race/d" + std::to_string(t));
            }
        });
    }
    for (auto& w : workers) w.join();
    done.store(true);
    flipper.join();

    EXPECT_GT(flips.load(), 100);
    EXPECT_GT(inside_reads.load(), 0);  // the race ran against files that were there
    EXPECT_EQ(outside_reads.load(), 0);
    EXPECT_EQ(contents(away.file("f.txt")), "OUTSIDE");
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(away.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"f.txt"});
}

}  // namespace
}  // namespace kw::workspace
