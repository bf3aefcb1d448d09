// Git status parsing, and the Repo operations against the real git in throwaway repositories.

#include "gitutil/repo.h"
#include "gitutil/untrusted.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "base/fsutil.h"
#include "base/process.h"
#include "support/child_process.h"

namespace kw::gitutil {
namespace {

using testing::TempDir;

// Runs git in `dir` for the test's own setup; failures stop the test.
std::string git(const std::string& dir, const std::vector<std::string>& args) {
    process::Options opts;
    opts.dir = dir;
    auto res = process::run(Ctx::background(), "git", args, opts);
    EXPECT_TRUE(res && res->success()) << (res ? res->err : res.error().message());
    return res ? res->out : "";
}

void init_repo(const TempDir& dir) {
    git(dir.path(), {"init", "-q", "-b", "main"});
    git(dir.path(), {"config", "user.name", "Test"});
    git(dir.path(), {"config", "user.email", "test@example.com"});
    git(dir.path(), {"config", "commit.gpgsign", "false"});
}

TEST(GitStatusParse, Table) {
    struct Case {
        std::string name, out;
        std::string branch;
        int ahead, behind;
        std::vector<FileStatus> files;
    };
    const Case cases[] = {
        {"headers with upstream",
         "# branch.oid 1234\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +2 -1\n", "main", 2, 1,
         {}},
        {"detached, no upstream", "# branch.oid 1234\n# branch.head (detached)\n", "(detached)", 0, 0, {}},
        {"counts that are no numbers", "# branch.ab +x -\n", "", 0, 0, {}},
        {"ordinary change with a space in the path",
         "1 MM N... 100644 100644 100644 aaa bbb dir/my file.txt\n", "", 0, 0,
         {{"dir/my file.txt", "", "M", "M", true, true, false}}},
        {"working tree only", "1 .D N... 100644 100644 000000 aaa aaa gone.txt\n", "", 0, 0,
         {{"gone.txt", "", ".", "D", false, true, false}}},
        {"rename with the former path after a tab", "2 R. N... 100644 100644 100644 aaa aaa R100 new name.txt\told.txt\n",
         "", 0, 0, {{"new name.txt", "old.txt", "R", ".", true, false, false}}},
        {"untracked", "? notes/todo.md\n", "", 0, 0, {{"notes/todo.md", "", "", "?", false, true, true}}},
        {"short lines, unmerged and ignored entries are skipped",
         "1 M. N...\n2 R. N... 1 2 3 a b\nu UU N... 1 2 3 4 a b c f\n! build/\n\n", "", 0, 0, {}},
        {"an odd code leaves both codes empty", "1 M N... 100644 100644 100644 aaa bbb x\n", "", 0, 0,
         {{"x", "", "", "", false, false, false}}},
    };
    for (const auto& c : cases) {
        Status st = ParseStatus(c.out);
        EXPECT_EQ(st.branch, c.branch) << c.name;
        EXPECT_EQ(st.ahead, c.ahead) << c.name;
        EXPECT_EQ(st.behind, c.behind) << c.name;
        ASSERT_EQ(st.files.size(), c.files.size()) << c.name;
        for (size_t i = 0; i < c.files.size(); ++i)
            EXPECT_EQ(st.files[i].to_json(), c.files[i].to_json()) << c.name;
    }
}

TEST(GitStatusParse, Json) {
    Status st = ParseStatus("# branch.head main\n2 R. N... 1 2 3 a b R100 b.txt\ta.txt\n? c.txt\n");
    EXPECT_EQ(json::encode(st.to_json()),
              "{\"branch\":\"main\",\"ahead\":0,\"behind\":0,\"files\":["
              "{\"path\":\"b.txt\",\"orig_path\":\"a.txt\",\"index_code\":\"R\",\"work_code\":\".\",\"staged\":true,"
              "\"unstaged\":false,\"untracked\":false},"
              "{\"path\":\"c.txt\",\"index_code\":\"\",\"work_code\":\"?\",\"staged\":false,\"unstaged\":true,"
              "\"untracked\":true}]}\n");
    EXPECT_EQ(json::encode(ParseStatus("").to_json()), "{\"branch\":\"\",\"ahead\":0,\"behind\":0,\"files\":null}\n");
}

TEST(GitRepo, RealRepository) {
    TempDir dir;
    Ctx ctx = Ctx::background();
    Repo repo = Repo::Open(dir.path());
    EXPECT_FALSE(repo.IsRepo(ctx));
    auto none = repo.Branches(ctx);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message().rfind("git branch --format=%(refname:short): fatal: not a git repository", 0), 0u)
        << none.error().message();

    init_repo(dir);
    EXPECT_TRUE(repo.IsRepo(ctx));
    dir.write("a.txt", "one\n");
    git(dir.path(), {"add", "--", "a.txt"});
    auto out = repo.Commit(ctx, "  first  \n");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_NE(out->find("first"), std::string::npos);

    dir.write("a.txt", "two\n");
    git(dir.path(), {"add", "--", "a.txt"});
    dir.write("a.txt", "three\n");
    auto st = repo.Status(ctx);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->branch, "main");
    ASSERT_EQ(st->files.size(), 1u);
    EXPECT_TRUE(st->files[0].staged && st->files[0].unstaged);

    auto work = repo.Diff(ctx, "a.txt", false);
    auto cached = repo.Diff(ctx, "a.txt", true);
    ASSERT_TRUE(work && cached);
    EXPECT_NE(work->find("+three"), std::string::npos);
    EXPECT_NE(cached->find("+two"), std::string::npos);

    ASSERT_TRUE(repo.Unstage(ctx, {"a.txt"}));
    EXPECT_FALSE(repo.Status(ctx)->files[0].staged);
    EXPECT_TRUE(repo.Unstage(ctx, {}));

    ASSERT_TRUE(repo.CreateBranch(ctx, " topic "));
    EXPECT_EQ(repo.Status(ctx)->branch, "topic");
    ASSERT_TRUE(repo.Switch(ctx, "main"));
    EXPECT_EQ(*repo.Branches(ctx), (std::vector<std::string>{"main", "topic"}));
    auto missing = repo.Switch(ctx, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("git checkout nope --: fatal: invalid reference: nope", 0), 0u)
        << missing.error().message();
}

TEST(GitRepo, RefusalsThatNeverRunGit) {
    // The folder does not exist: had git been started, the error would say so.
    Repo repo = Repo::Open("/no/such/folder");
    Ctx ctx = Ctx::background();
    struct Case {
        std::string what, error;
        kw::Status st;
    };
    const Case cases[] = {
        {"switch -f", "invalid branch name", repo.Switch(ctx, "-f")},
        {"switch --orphan=x", "invalid branch name", repo.Switch(ctx, " --orphan=x")},
        {"create -D", "invalid branch name", repo.CreateBranch(ctx, "-D")},
        {"switch blank", "branch name required", repo.Switch(ctx, "  ")},
        {"create blank", "branch name required", repo.CreateBranch(ctx, "")},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.st) << c.what;
        EXPECT_EQ(c.st.error().message(), c.error) << c.what;
    }
    auto commit = repo.Commit(ctx, " \n ");
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().message(), "commit message required");
}

TEST(GitRepo, ForceSwitchNameKeepsUncommittedWork) {
    TempDir dir;
    init_repo(dir);
    dir.write("a.txt", "one\n");
    git(dir.path(), {"add", "--", "a.txt"});
    git(dir.path(), {"commit", "-q", "-m", "first"});
    dir.write("a.txt", "precious\n");
    auto st = Repo::Open(dir.path()).Switch(Ctx::background(), "-f");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid branch name");
    EXPECT_EQ(*read_file(dir.file("a.txt")), "precious\n");
}

TEST(GitRepo, HangingHookIsKilledWhenTheContextEnds) {
    TempDir dir;
    init_repo(dir);
    dir.write(".git/hooks/pre-commit", "#!/bin/sh\nsleep 30\n");
    dir.write("e.txt", "");
    git(dir.path(), {"add", "--", "e.txt"});
    ASSERT_EQ(::chmod(dir.file(".git/hooks/pre-commit").c_str(), 0755), 0);
    auto start = std::chrono::steady_clock::now();
    auto out = Repo::Open(dir.path()).Commit(Ctx::background().with_timeout(std::chrono::milliseconds(300)), "x");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "git commit -m x: signal: killed");
}

TEST(UntrustedGit, OnlyTheRepositorysOwnProgramsAreSwitchedOff) {
    using namespace std::string_literals;
    // As `git config --null --list --show-scope` prints it.
    const std::string listing = "global\0filter.lfs.process\ngit-lfs filter-process\0"s
                                "global\0core.pager\nless\0"s
                                "local\0filter.Evil.Name.clean\n./x\0"s
                                "local\0diff.d.textconv\n./y\0"s
                                "worktree\0pager.log\n./z\0"s
                                "local\0user.name\nT\0"s
                                "command\0merge.m.driver\nmine\0"s;
    EXPECT_EQ(repository_overrides(listing),
              (ConfigPairs{{"filter.Evil.Name.clean", ""}, {"filter.Evil.Name.smudge", ""},
                           {"filter.Evil.Name.process", ""}, {"filter.Evil.Name.required", "false"},
                           {"diff.d.textconv", ""}, {"pager.log", "false"}}));
}

}  // namespace
}  // namespace kw::gitutil

namespace kw::gitutil {
namespace {

// Switching to a name that is a file's path, not a branch, must not restore the file.
TEST(GitSwitch, AFilePathIsNotABranch) {
    kw::testing::TempDir dir;
    auto git = [&](std::vector<std::string> args) {
        return process::run(Ctx::background(), "git", args, {.dir = dir.path()});
    };
    ASSERT_TRUE(git({"init", "-q"}).ok());
    ASSERT_TRUE(git({"config", "user.email", "t@example.test"}).ok());
    ASSERT_TRUE(git({"config", "user.name", "T"}).ok());
    dir.write("notes.txt", "first\n");
    ASSERT_TRUE(git({"add", "notes.txt"}).ok());
    ASSERT_TRUE(git({"commit", "-q", "-m", "one"}).ok());
    dir.write("notes.txt", "unsaved work\n");
    Repo repo = Repo::Open(dir.path());
    EXPECT_FALSE(repo.Switch(Ctx::background(), "notes.txt").ok());
    std::ifstream in(dir.file("notes.txt"));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "unsaved work\n");
}

}  // namespace
}  // namespace kw::gitutil
