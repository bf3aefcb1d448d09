#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace/fs.h"
#include "workspace_fixture.h"

namespace kw::workspace {
namespace {

using namespace std::string_literals;

TEST_F(WorkspaceFsTest, ResolveMapsEveryFormOfPathOrSaysWhyNot) {
    const std::string root = dir.path();
    struct Case {
        std::string in;
        std::string want;  // absolute path, or the error
    };
    const std::vector<Case> cases = {
        {"", root},
        {".", root},
        {"  .  ", root},
        {root, root},
        {root + "/", root},
        {"src/a.go", root + "/src/a.go"},
        {" src/a.go\t", root + "/src/a.go"},
        {"src\\sub\\a.go", root + "/src/sub/a.go"},
        {"./src//a.go", root + "/src/a.go"},
        {root + "/src/a.go", root + "/src/a.go"},
        {"x" + root + "/src/a.go", root + "/src/a.go"},
        {"../x", "path traversal denied"},
        {"a/../b", "path traversal denied"},
        {"notes..txt", "path traversal denied"},
        {"/etc/passwd", "path outside workspace"},
        {root + "/../x", "path outside workspace"},
        {root + "x/a.go", "path outside workspace"},
        {".env", "path denied: .env"},
        {".env.local", "path denied: .env.local"},
        {".gitignore", "path denied: .gitignore"},
        {".github/workflows/ci.yml", "path denied: .github/workflows/ci.yml"},
        {"src/.git/config", "path denied: src/.git/config"},
        {"web/node_modules", "path denied: web/node_modules"},
        {root + "/.env", "path denied: .env"},
        {".kilnworth/rules.md", root + "/.kilnworth/rules.md"},
        {"env.txt", root + "/env.txt"},
        // System calls would see only the text before the NUL.
        {"env.txt\0"s, "path contains NUL byte"},
        {".en\0v"s, "path contains NUL byte"},
        {"a\0/../../etc/passwd"s, "path contains NUL byte"},
        {root + "/x\0"s, "path contains NUL byte"},
        {"tab\tand\rcarriage return.txt", root + "/tab\tand\rcarriage return.txt"},
    };
    for (const auto& c : cases) {
        auto r = fs->Resolve(c.in);
        EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << "input " << c.in;
    }
}

TEST_F(WorkspaceFsTest, NormalizeRelKeepsDotsForResolveToJudge) {
    const std::string root = dir.path();
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"", ""}, {".", ""}, {root, ""}, {root + "/a/b", "a/b"}, {"a\\b", "a/b"},
        {"a/./b/../c", "a/./b/../c"}, {"y/" + root + "/q", "q"}, {"/elsewhere", "path outside workspace"},
        {"a\0b"s, "path contains NUL byte"},
    };
    for (const auto& c : cases) {
        auto r = fs->NormalizeRel(c.in);
        EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << "input " << c.in;
    }
}

TEST(WorkspaceDenyList, SegmentsAndFolderEntries) {
    const std::vector<std::string> defaults = {".git", "node_modules", ".env"};
    const std::vector<std::string> nested = {"build/out", "secrets"};
    struct Case {
        const std::vector<std::string>* deny;
        std::string path;
        bool denied;
    };
    const std::vector<Case> cases = {
        {&defaults, ".git", true},
        {&defaults, ".github", true},
        {&defaults, "a/.gitignore", true},
        {&defaults, "a\\.env.local", true},
        {&defaults, "node_modules_old/x", true},
        {&defaults, "my.git", false},
        {&defaults, "src/env", false},
        {&defaults, ".kilnworth", false},
        {&nested, "build/out", true},
        {&nested, "build/out/x.o", true},
        {&nested, "a/build/out/x.o", true},
        {&nested, "src/build/out", false},
        {&nested, "build/output", false},
        {&nested, "secrets.txt", true},
        {&nested, "a/secrets/b", true},
        {&nested, ".git/config", false},
    };
    for (const auto& c : cases) EXPECT_EQ(deniedIn(*c.deny, c.path), c.denied) << c.path;
}

TEST_F(WorkspaceFsTest, EveryOperationNeedsAnOpenFolder) {
    FS closed;
    EXPECT_FALSE(closed.Enabled());
    EXPECT_FALSE(Enabled(nullptr));
    EXPECT_EQ(Root(nullptr), "");
    const std::string want = "workspace not configured";
    EXPECT_EQ(outcome(closed.NormalizeRel("a")), want);
    EXPECT_EQ(outcome(closed.Resolve("a")), want);
    EXPECT_EQ(outcome(closed.Tree("")), want);
    EXPECT_EQ(outcome(closed.ModTime("a")), want);
    EXPECT_EQ(outcome(closed.Read("a")), want);
    EXPECT_EQ(outcome(closed.Write("a", "x")), want);
    EXPECT_EQ(outcome(closed.Mkdir("a")), want);
    EXPECT_EQ(outcome(closed.Create("a")), want);
    EXPECT_EQ(outcome(closed.Rename("a", "b")), want);
    EXPECT_EQ(outcome(closed.Delete("a")), want);
    EXPECT_EQ(outcome(closed.Walk("", [](const std::string&, const DirEntry&) { return WalkStep::Continue; })), want);
    EXPECT_EQ(outcome(closed.ListFiles(0)), want);
    EXPECT_EQ(outcome(closed.Search("x", "", "", false, 0)), want);
    EXPECT_EQ(outcome(closed.ReplaceInFiles("x", "y", "", "", false, 0, true)), want);
}

TEST_F(WorkspaceFsTest, SetRootAppliesDefaultsAndAFailureKeepsTheOpenFolder) {
    put("notes.txt", "hello");
    put(".git/HEAD", "ref");
    put("secrets.txt", "k");
    EXPECT_EQ(outcome(fs->Read(".git/HEAD")), "path denied: .git/HEAD");
    std::string big(kDefaultMaxFileBytes + 1, 'x');
    EXPECT_EQ(outcome(fs->Write("big.txt", big)), "content exceeds max size (524288 bytes)");

    const std::string missing = dir.file("nope");
    EXPECT_EQ(outcome(fs->SetRoot(Config{missing, 0, {}})), "workspace root: stat " + missing + ": no such file or directory");
    EXPECT_EQ(outcome(fs->SetRoot(Config{dir.file("notes.txt"), 0, {}})),
              "workspace root \"" + dir.file("notes.txt") + "\" is not a directory");
    EXPECT_EQ(fs->Root(), dir.path());
    EXPECT_EQ(outcome(fs->Read("notes.txt")), "ok");

    // A configured list replaces the defaults entirely; a configured limit replaces 512 KiB.
    ASSERT_TRUE(fs->SetRoot({dir.path() + "/./", 4, {"secrets"}}));
    EXPECT_EQ(fs->Root(), dir.path());
    EXPECT_EQ(outcome(fs->Read(".git/HEAD")), "ok");
    EXPECT_EQ(outcome(fs->Read("secrets.txt")), "path denied: secrets.txt");
    EXPECT_EQ(outcome(fs->Read("notes.txt")), "file exceeds max size (4 bytes)");

    ASSERT_TRUE(fs->SetRoot({}));
    EXPECT_FALSE(fs->Enabled());
    EXPECT_EQ(fs->Root(), "");
    EXPECT_EQ(outcome(fs->Read("notes.txt")), "workspace not configured");

    EXPECT_EQ(outcome(FS::NewFS(Config{missing, 0, {}})), "workspace root: stat " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace kw::workspace
