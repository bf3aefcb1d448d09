/*
 * Exercises the workspace file operations on real files: each test plants files with put(), calls
 * through fs, then checks the returned result and often the disk as well. outcome() flattens a
 * result to "ok" or its error text, so success and exact wording are compared in one step. abs()
 * gives the on-disk path of a workspace name, for setup and checks that go around fs. Between them
 * the tests fix how paths are cleaned, what is refused, and that a refused call leaves existing
 * files as they were.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "workspace/fs.h"
#include "workspace_fixture.h"

namespace kw::workspace {
namespace {

// Flattens a listing so that order, paths and kinds are compared at once: a folder src followed by
// a file a.txt becomes "src/ a.txt ", with a space after the last entry too.
std::string names(const std::vector<Entry>& entries) {
    std::string out;
    for (const auto& e : entries) out += e.path + (e.is_dir ? "/ " : " ");
    return out;
}

TEST_F(WorkspaceFsTest, TreeListsFoldersFirstInByteOrderWithoutDeniedNames) {
    // Mixed case tells byte order from alphabetical order: 'B' (0x42) sorts before 'a' (0x61), and
    // '.' (0x2E) before both.
    for (const char* f : {"b.txt", "a.txt", "B.txt", ".hidden", ".gitignore", ".env", "src/main.go", "Zdir/x",
                          "adir/x", ".kilnworth/rules.md", ".git/HEAD", ".github/ci.yml", "node_modules/m/i.js"}) {
        put(f, "x");
    }
    auto top = fs->Tree("");
    ASSERT_TRUE(top.ok()) << top.error().message();
    // A leading dot alone does not hide an entry: .kilnworth and .hidden are listed, while .git,
    // .github, .gitignore, .env and node_modules are left out. Folders come first, each group
    // sorted by itself.
    EXPECT_EQ(names(*top), ".kilnworth/ Zdir/ adir/ src/ .hidden B.txt a.txt b.txt ");
    EXPECT_EQ(names(*fs->Tree(".")), names(*top));

    // The spelling of the request does not leak into the entries: "./src/" still yields
    // "src/main.go".
    auto sub = fs->Tree("./src/");
    ASSERT_TRUE(sub.ok());
    ASSERT_EQ(sub->size(), 1u);
    EXPECT_EQ(sub->front().name, "main.go");
    EXPECT_EQ(sub->front().path, "src/main.go");
    EXPECT_EQ(json::encode(sub->front().to_json()), "{\"name\":\"main.go\",\"path\":\"src/main.go\",\"is_dir\":false}\n");

    // The folder exists on disk, so this is a refusal by name and not a failed lookup. Refusals
    // quote the path as asked; system errors carry the absolute one.
    EXPECT_EQ(outcome(fs->Tree("node_modules")), "path denied: node_modules");
    EXPECT_EQ(outcome(fs->Tree("missing")), "open " + abs("missing") + ": no such file or directory");
}

TEST_F(WorkspaceFsTest, ReadAndWriteStopAtTheSizeLimit) {
    // The limit is inclusive: 524288 bytes pass and 524289 are refused.
    const std::string exact(kDefaultMaxFileBytes, 'a');
    EXPECT_EQ(outcome(fs->Write("exact.txt", exact)), "ok");
    EXPECT_EQ(outcome(fs->Write("over.txt", exact + "b")), "content exceeds max size (524288 bytes)");
    // An oversized write must leave nothing behind, not even an empty or shortened file.
    EXPECT_FALSE(exists("over.txt"));
    EXPECT_EQ(fs->Read("exact.txt")->size(), exact.size());

    // Planted with put() because Write refuses this size; Read has to make its own check, since
    // files can grow by other means.
    put("grown.txt", exact + "b");
    EXPECT_EQ(outcome(fs->Read("grown.txt")), "file exceeds max size (524288 bytes)");
    put("dir/f.txt");
    EXPECT_EQ(outcome(fs->Read("dir")), "is a directory");
    EXPECT_EQ(outcome(fs->Read("absent.txt")), "stat " + abs("absent.txt") + ": no such file or directory");

    // Missing folders are made on the way; an existing file is replaced whole.
    ASSERT_EQ(outcome(fs->Write("new/dir/f.txt", "first version")), "ok");
    ASSERT_EQ(outcome(fs->Write("new/dir/f.txt", "second")), "ok");
    EXPECT_EQ(*fs->Read("new/dir/f.txt"), "second");
    struct stat st{};
    ASSERT_EQ(::stat(abs("new/dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The parent is a regular file, so the failure comes from making the folder and names
    // exact.txt, not the child.
    EXPECT_EQ(outcome(fs->Write("exact.txt/child", "x")), "mkdir " + abs("exact.txt") + ": not a directory");
}

TEST_F(WorkspaceFsTest, NamedPipesAreRefusedAtOnce) {
    ASSERT_EQ(::mkfifo(abs("pipe").c_str(), 0644), 0);
    const std::string want = "not a regular file: pipe";
    // Nobody reading: a blocking open for writing would wait forever.
    EXPECT_EQ(outcome(fs->Write("pipe", "x")), want);
    // Opening a pipe for reading can block just as long when nobody writes to it.
    EXPECT_EQ(outcome(fs->Read("pipe")), want);
    // Somebody reading: the open succeeds, and still nothing is written.
    int reader = ::open(abs("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK lets the read end open without a writer. Without this reader, the next Write
    // would merely repeat the case above.
    ASSERT_GE(reader, 0);
    EXPECT_EQ(outcome(fs->Write("pipe", "x")), want);
    char c;
    // Zero means end of file: no byte arrived and no writer still holds the pipe open. A leaked
    // write end would give -1 here instead.
    EXPECT_EQ(::read(reader, &c, 1), 0);
    ::close(reader);
}

TEST_F(WorkspaceFsTest, ReadLinesPicksTheAskedRange) {
    put("ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
    put("crlf.txt", "a\r\nb\r\n");
    struct Case {
        std::string file;
        int first, last;
        std::string want;
    };
    // Lines count from 1 and both ends are included, so 2..4 gives three lines without a final
    // newline. A last of 0 means up to the end, a last before first gives just the first line
    // (5..2 is "5"), and ends beyond the file are clamped. Only "\n" splits lines, so "\r" stays
    // with its text.
    const std::vector<Case> cases = {
        {"ten.txt", 0, 0, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10"},
        {"ten.txt", 2, 4, "2\n3\n4"},
        {"ten.txt", 5, 2, "5"},
        {"ten.txt", 9, 99, "9\n10"},
        {"ten.txt", -3, 1, "1"},
        {"ten.txt", 100, 0, ""},
        {"crlf.txt", 1, 0, "a\r\nb\r\n"},
        {"crlf.txt", 2, 2, "b\r"},
        {"crlf.txt", 3, 3, ""},
    };
    for (const auto& c : cases) {
        auto r = fs->ReadLines(c.file, c.first, c.last);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, c.want) << c.file << " " << c.first << ".." << c.last;
    }
    EXPECT_EQ(outcome(fs->ReadLines("nope.txt", 1, 1)), "stat " + abs("nope.txt") + ": no such file or directory");
}

TEST_F(WorkspaceFsTest, CreateMkdirAndRenameRefuseToOverwrite) {
    put("a.txt", "A");
    put("b.txt", "B");
    put("d/inner.txt");
    EXPECT_EQ(outcome(fs->Create("a.txt")), "already exists: a.txt");
    // The path resolves to the existing folder d, but the message repeats it untrimmed, as the
    // caller gave it.
    EXPECT_EQ(outcome(fs->Create(" ./d ")), "already exists:  ./d ");
    // An existing folder is an error here, although missing parents are created, as p/q/r shows
    // below.
    EXPECT_EQ(outcome(fs->Mkdir("d")), "already exists: d");
    EXPECT_EQ(outcome(fs->Mkdir("a.txt")), "already exists: a.txt");
    EXPECT_EQ(outcome(fs->Rename("a.txt", "b.txt")), "already exists: b.txt");
    // A plain POSIX rename would silently replace b.txt, so both files are checked after the
    // refusal.
    EXPECT_EQ(contents(abs("a.txt")), "A");
    EXPECT_EQ(contents(abs("b.txt")), "B");

    ASSERT_EQ(outcome(fs->Create("x/y/new.txt")), "ok");
    EXPECT_EQ(contents(abs("x/y/new.txt")), "");
    ASSERT_EQ(outcome(fs->Mkdir("p/q/r")), "ok");
    EXPECT_TRUE(std::filesystem::is_directory(abs("p/q/r")));
    ASSERT_EQ(outcome(fs->Rename("a.txt", "moved/deeper/a.txt")), "ok");
    EXPECT_FALSE(exists("a.txt"));
    EXPECT_EQ(contents(abs("moved/deeper/a.txt")), "A");

    EXPECT_EQ(outcome(fs->Rename("gone.txt", "c.txt")),
              "rename " + abs("gone.txt") + " " + abs("c.txt") + ": no such file or directory");
    // Both ends of a rename are checked: here the target is denied, and in the next call the
    // source.
    EXPECT_EQ(outcome(fs->Rename("b.txt", ".env")), "path denied: .env");
    EXPECT_EQ(outcome(fs->Rename("../b.txt", "c")), "path traversal denied");
}

TEST_F(WorkspaceFsTest, DeleteRemovesTreesButNeverTheRoot) {
    put("keep.txt", "k");
    put("tree/a/b/c.txt", "c");
    // Different spellings of the root, including its absolute path and a blank that trims to
    // nothing. Missing one would let a delete take the whole workspace.
    for (const std::string& root_alias : {std::string(""), std::string("."), dir.path(), dir.path() + "/", std::string(" ")}) {
        EXPECT_EQ(outcome(fs->Delete(root_alias)), "refusing to delete workspace root") << "'" << root_alias << "'";
    }
    EXPECT_TRUE(exists("keep.txt"));
    EXPECT_EQ(outcome(fs->Delete("tree")), "ok");
    EXPECT_FALSE(exists("tree"));
    EXPECT_EQ(outcome(fs->Delete("keep.txt")), "ok");
    // Deleting what is not there succeeds, so a repeated delete is harmless.
    EXPECT_EQ(outcome(fs->Delete("never-was")), "ok");
}

TEST_F(WorkspaceFsTest, ModTimeIsTheFilesOwn) {
    put("f.txt", "x");
    // Thirty hours back, so that a time taken from the clock during the test cannot match by
    // accident.
    const std::filesystem::file_time_type when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(30);
    std::filesystem::last_write_time(abs("f.txt"), when);
    auto t = fs->ModTime("f.txt");
    ASSERT_TRUE(t.ok()) << t.error().message();
    // The file clock may count from another epoch than the system clock, so the expected time is
    // converted before comparing.
    auto want = std::chrono::file_clock::to_sys(when);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()),
              std::chrono::duration_cast<std::chrono::milliseconds>(want.time_since_epoch()));
    EXPECT_EQ(outcome(fs->ModTime("nope")), "stat " + abs("nope") + ": no such file or directory");
}

// A save racing an accepted edit of the same file: the edit may land only before the save,
// so the save is never lost, whichever runs first.
TEST_F(WorkspaceFsTest, WriteIfUnchangedNeverOverwritesASaveMadeAfterItsCheck) {
    auto made = fs->WriteIfUnchanged("new.txt", "", "made");  // a missing file counts as empty
    ASSERT_TRUE(made.ok() && *made);
    EXPECT_EQ(contents(abs("new.txt")), "made");
    // A mismatch is not an error: the result is ok but holds false, and the file keeps its
    // content.
    auto stale = fs->WriteIfUnchanged("new.txt", "old", "x");
    ASSERT_TRUE(stale.ok() && !*stale);
    EXPECT_EQ(contents(abs("new.txt")), "made");

    // Many rounds give both orders a chance to occur; each starts again from "base" and saves a
    // distinct text, so a leftover cannot pass for this round's save.
    for (int round = 0; round < 300; ++round) {
        put("f.txt", "base");
        const std::string save = "save " + std::to_string(round);
        std::thread editor([&] { ASSERT_TRUE(fs->Write("f.txt", save).ok()); });
        // If the save lands first, "base" no longer matches and this returns false. If the edit
        // lands first, the save then replaces it. Either way the file ends as the save; finding
        // "edit" would mean it landed between check and write.
        auto edited = fs->WriteIfUnchanged("f.txt", "base", "edit");
        editor.join();
        ASSERT_TRUE(edited.ok()) << edited.error().message();
        ASSERT_EQ(contents(abs("f.txt")), save) << "round " << round << (*edited ? ", edit applied" : "");
    }
}

}  // namespace
}  // namespace kw::workspace
