// The workspace file tools over a small folder, including links that lead outside it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fsutil.h"
#include "support/child_process.h"
#include "tools/builtins.h"
#include "workspace/fs.h"

namespace kw::tools {
namespace {

using nlohmann::json;

// Runs the file tools on a real temporary folder and checks the exact output or error of each
// call, then looks at the disk to see what was changed. SetUp fills the folder, adds links to a
// second folder outside it, opens a workspace::FS on the first and registers the tools on that FS.
// run goes through the registry as a caller would, while file reads the disk directly, so a tool's
// claim is checked without using the tools again.
class WorkspaceToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("src/main.go", "package main\n\nfunc main() {\n\tprintln(\"hi\")\n}\n");
        dir.write("cmd/app/run.go", "// Run starts\nfunc Run() {}\n");
        dir.write("README.md", "Hello\nworld\n");
        dir.write("notes.txt", "alpha\nbeta\nalpha\n");
        dir.write(".env", "SECRET=1");
        std::string lots;
        // Makes 200 lines that all match one pattern, more than grep_workspace returns.
        for (int i = 1; i <= 200; ++i) lots += "hit " + std::to_string(i) + "\n";
        dir.write("lots.txt", lots);
        ASSERT_TRUE(mkdir_all(dir.file("empty")).ok());
        outside.write("secret.txt", "needle outside\n");
        // By name both links lie inside the workspace, but their targets do not, so a check on the
        // path text alone would let them through.
        ASSERT_EQ(::symlink(outside.file("secret.txt").c_str(), dir.file("out").c_str()), 0);
        ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("outdir").c_str()), 0);
        fs = std::move(*workspace::FS::NewFS({dir.path(), 0, {}}));
        // The tools keep using this FS through a raw pointer, so it must outlive their calls.
        RegisterWorkspaceTools(reg, fs.get());
    }

    ToolResult run(const std::string& tool, const json& params) {
        auto r = reg.Execute(Ctx::background(), tool, params);
        // The "execute: " prefix keeps a failure of the registry itself apart from an error that
        // the tool reported.
        return r ? *r : failed("execute: " + r.error().message());
    }
    std::string file(const std::string& rel) {
        auto r = read_file(dir.file(rel));
        // A marker rather than an empty string, so that a file that was never written differs from
        // blank.txt, which is rightly empty.
        return r ? *r : "<missing>";
    }

    // Members are destroyed in reverse order: the registry goes first, then the FS its tools point
    // to, then the folders.
    kw::testing::TempDir dir, outside;
    std::unique_ptr<workspace::FS> fs;
    Registry reg;
};

// The cases share one folder and run in order. The listing must come before write_file adds new
// entries, and the reads and searches of notes.txt before apply_patch changes it, so a new case
// belongs after those that rely on the old state.
TEST_F(WorkspaceToolsTest, EachToolMainPathAndRefusals) {
    const std::string outside_ws = "path outside workspace";
    struct Case {
        std::string tool;
        // Line numbers follow the same rules as FS::ReadLines: start_line 0 reads from the top and
        // 2.9 counts as 2. An absent "content" writes an empty file, and an absent "new" is not
        // refused as a missing parameter.
        json params;
        bool ok;
        std::string want;  // output when ok, else error
    };
    const std::vector<Case> cases = {
        {"list_dir", json::object(), true,
         "cmd (dir)\nempty (dir)\nsrc (dir)\nREADME.md (file)\nlots.txt (file)\nnotes.txt (file)\nout (file)\noutdir (file)\n"},
        {"list_dir", {{"path", "cmd"}}, true, "cmd/app (dir)\n"},
        {"list_dir", {{"path", "empty"}}, true, ""},
        {"list_dir", {{"path", "outdir"}}, false, outside_ws},
        {"list_dir", {{"path", "../"}}, false, "path traversal denied"},

        {"read_file", {{"path", "README.md"}}, true, "Hello\nworld\n"},
        {"read_file", {{"path", "notes.txt"}, {"start_line", 0}}, true, "alpha\nbeta\nalpha\n"},
        {"read_file", {{"path", "notes.txt"}, {"start_line", 2}}, true, "beta\nalpha\n"},
        {"read_file", {{"path", "notes.txt"}, {"start_line", 2.9}, {"end_line", 2}}, true, "beta"},
        {"read_file", json::object(), false, "missing path"},
        {"read_file", {{"path", 7}}, false, "missing path"},
        {"read_file", {{"path", "src"}}, false, "is a directory"},
        {"read_file", {{"path", ".env"}}, false, "path denied: .env"},
        {"read_file", {{"path", "out"}}, false, outside_ws},
        {"read_file", {{"path", "outdir/secret.txt"}}, false, outside_ws},
        {"read_file", {{"path", outside.file("secret.txt")}}, false, outside_ws},

        {"grep_workspace", {{"pattern", "func \\w+"}}, true, "cmd/app/run.go:2:func Run() {}\nsrc/main.go:3:func main() {"},
        {"grep_workspace", {{"pattern", "func"}, {"glob", "*.GO"}}, true, "cmd/app/run.go:2:func Run() {}\nsrc/main.go:3:func main() {"},
        {"grep_workspace", {{"pattern", "func"}, {"glob", "cmd/*.go"}}, true, "cmd/app/run.go:2:func Run() {}"},
        {"grep_workspace", {{"pattern", "(?i)HELLO"}}, true, "README.md:1:Hello"},
        {"grep_workspace", {{"pattern", "HELLO"}}, true, "no matches"},
        {"grep_workspace", {{"pattern", "needle"}}, true, "no matches"},  // only behind the links
        {"grep_workspace", {{"pattern", "SECRET"}}, true, "no matches"},  // denied file
        {"grep_workspace", {{"pattern", "["}}, false, "error parsing regexp: missing closing ]: `[`"},
        {"grep_workspace", {{"glob", "*.go"}}, false, "missing pattern"},

        {"apply_patch", {{"path", "notes.txt"}, {"old", "alpha"}, {"new", "ALPHA"}}, true, "patched notes.txt"},
        {"apply_patch", {{"path", "notes.txt"}, {"old", "gamma"}, {"new", "x"}}, false, "old text not found in file"},
        {"apply_patch", {{"path", "notes.txt"}, {"old", "Beta"}}, false, "old text not found in file"},
        {"apply_patch", {{"path", "notes.txt"}}, false, "path and old required"},
        {"apply_patch", {{"path", "out"}, {"old", "needle"}, {"new", "x"}}, false, outside_ws},
        {"apply_patch", {{"path", "missing.txt"}, {"old", "a"}}, false, "stat " + dir.file("missing.txt") + ": no such file or directory"},

        {"write_file", {{"path", "new/dir/a.txt"}, {"content", "héllo"}}, true, "wrote new/dir/a.txt (6 bytes)"},
        {"write_file", {{"path", "blank.txt"}}, true, "wrote blank.txt (0 bytes)"},
        {"write_file", {{"content", "x"}}, false, "missing path"},
        {"write_file", {{"path", "out"}, {"content", "owned"}}, false, outside_ws},
        {"write_file", {{"path", "outdir/planted.txt"}, {"content", "owned"}}, false, outside_ws},
        {"write_file", {{"path", ".env"}, {"content", "x"}}, false, "path denied: .env"},
    };
    for (const Case& c : cases) {
        ToolResult r = run(c.tool, c.params);
        EXPECT_EQ(r.success, c.ok) << c.tool << " " << c.params.dump() << ": " << r.error;
        // Only the field that matters for the outcome is compared, so a failing case says nothing
        // about its output.
        EXPECT_EQ(c.ok ? r.output : r.error, c.want) << c.tool << " " << c.params.dump();
    }

    EXPECT_EQ(file("notes.txt"), "ALPHA\nbeta\nalpha\n");  // first occurrence only; failed patches wrote nothing
    // The accented letter takes two bytes in UTF-8, which is why write_file reported 6 bytes for
    // five letters.
    EXPECT_EQ(file("new/dir/a.txt"), "héllo");
    EXPECT_EQ(file("blank.txt"), "");
    // Read from the outside folder itself, to show that the refused patch and writes did not pass
    // through the links. A failed read gives an empty string and fails the check too.
    auto secret = read_file(outside.file("secret.txt"));
    EXPECT_EQ(secret ? *secret : "", "needle outside\n");
    EXPECT_FALSE(std::filesystem::exists(outside.file("planted.txt")));
    // Writes go through a temporary file that is renamed into place: none is left behind.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    // 200 matching lines give the first 50.
    ToolResult many = run("grep_workspace", {{"pattern", "^hit \\d+$"}});
    ASSERT_TRUE(many.success);
    // Matches are joined by line ends with none after the last, so 50 lines hold 49 of them.
    EXPECT_EQ(std::count(many.output.begin(), many.output.end(), '\n'), 49);
    // The text after the last line end is the final match, which shows that the first 50 were kept
    // in file order.
    EXPECT_EQ(many.output.substr(many.output.rfind('\n') + 1), "lots.txt:50:hit 50");
}

TEST(WorkspaceTools, FollowTheOpenFolder) {
    kw::testing::TempDir a, b;
    // Both folders use the same file name, so the text alone tells which one was read.
    a.write("f.txt", "from a");
    b.write("f.txt", "from b");
    // An FS without a root is a valid object: the tools register on it and refuse each call until
    // SetRoot gives it a folder.
    auto fs = std::move(*workspace::FS::NewFS({}));
    Registry reg;
    RegisterWorkspaceTools(reg, fs.get());
    EXPECT_EQ(reg.Execute(Ctx::background(), "read_file", {{"path", "f.txt"}})->error, "workspace not configured");
    EXPECT_EQ(reg.Execute(Ctx::background(), "grep_workspace", {{"pattern", "x"}})->error, "workspace not configured");
    ASSERT_TRUE(fs->SetRoot({a.path(), 0, {}}).ok());
    EXPECT_EQ(reg.Execute(Ctx::background(), "read_file", {{"path", "f.txt"}})->output, "from a");
    // The tools ask the FS on every call and hold no folder of their own, so a new root takes
    // effect without registering again.
    ASSERT_TRUE(fs->SetRoot({b.path(), 0, {}}).ok());
    EXPECT_EQ(reg.Execute(Ctx::background(), "read_file", {{"path", "f.txt"}})->output, "from b");

    Registry none;
    // A null FS registers nothing, unlike an FS without a root, whose tools exist but refuse.
    RegisterWorkspaceTools(none, nullptr);
    EXPECT_TRUE(none.List().empty());
}

}  // namespace
}  // namespace kw::tools
