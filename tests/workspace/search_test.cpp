#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

#include "workspace/fs.h"
#include "base/strings.h"
#include "workspace/glob.h"
#include "workspace/matcher.h"
#include "workspace_fixture.h"

namespace kw::workspace {
namespace {

TEST(WorkspaceGlob, MatchesWholeWorkspacePaths) {
    struct Case {
        std::string pattern, path;
        bool match;
    };
    const std::vector<Case> cases = {
        {"*.go", "cmd/app.go", true},
        {"*.GO", "cmd/App.Go", true},
        {"*.test.js", "a/b.test.js", true},
        {"*.go", "cmd/app.gox", false},
        {"*", "main.go", true},
        {"*", "src/main.go", false},
        {"src/*", "src/a.go", true},
        {"src/*", "src/lib/a.go", false},
        {"vendor/*", "vendor/x.go", true},
        {"vendor/*", "vendor/lib/x.go", false},
        {"src/*/*.go", "src/lib/a.go", true},
        {"?.go", "a.go", true},
        {"?.go", "ab.go", false},
        {"a?b", "a/b", false},
        {"?.txt", "é.txt", true},
        {"[a-c]*.md", "b-notes.md", true},
        {"[^a-c]*.md", "b-notes.md", false},
        {"[^a-c]*.md", "z.md", true},
        {"\\*star", "*star", true},
        {"\\*star", "xstar", false},
        {"a[\\]]b", "a]b", true},
        {"main.go", "main.go", true},
        {"main.go", "src/main.go", false},
        {"[", "[", false},
        {"a[", "a", false},
        {"[]a]", "]", false},
        {"[a-]", "a", false},
        {"ab\\", "ab", false},
        {"x*[", "xy", false},
    };
    for (const auto& c : cases) EXPECT_EQ(matchGlobSearch(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;

    EXPECT_TRUE(matchAnyGlob(" *.md , ,*.go", "a/b.go"));
    EXPECT_TRUE(matchAnyGlob(" *.md , ,*.go", "README.MD"));
    EXPECT_FALSE(matchAnyGlob(" *.md , ,*.go", "a/b.c"));
    EXPECT_FALSE(matchAnyGlob(" , ", "a"));
}

std::string joined(const std::vector<SearchMatch>& ms) {
    std::string out;
    for (const auto& m : ms) out += m.path + ":" + std::to_string(m.line) + ":" + m.content + "\n";
    return out;
}

TEST_F(WorkspaceFsTest, SearchFollowsCaseAndStopsAtTheLimit) {
    std::string many;
    for (int i = 0; i < 30; ++i) many += "alpha\nALPHA\tx \nAlpha\nbeta\n";
    put("many.txt", many);
    put("other.txt", "alpha\n");

    auto all = fs->Search("alpha", "", "", false, 0);
    ASSERT_TRUE(all.ok()) << all.error().message();
    ASSERT_EQ(all->size(), 50u);
    EXPECT_EQ((*all)[1].content, "ALPHA\tx");
    EXPECT_EQ((*all)[1].line, 2);
    EXPECT_EQ((*all)[49].path, "many.txt");

    auto exact = fs->Search("alpha", "", "", true, 1000);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->size(), 31u);
    EXPECT_EQ(exact->back().path, "other.txt");
    EXPECT_EQ(json::encode(exact->back().to_json()), "{\"path\":\"other.txt\",\"line\":1,\"content\":\"alpha\"}\n");

    EXPECT_EQ(fs->Search("alpha", "", "", true, 3)->size(), 3u);
    EXPECT_EQ(outcome(fs->Search("", "", "", false, 0)), "pattern required");
    EXPECT_EQ(outcome(fs->Search("a[b", "", "", true, 0)), "error parsing regexp: missing closing ]: `[b`");
    EXPECT_EQ(outcome(fs->Search("(x", "", "", false, 0)), "error parsing regexp: missing closing ): `(?i)(x`");
}

TEST_F(WorkspaceFsTest, SearchGlobsChooseFilesAndDeniedOrBinaryFilesStayOut) {
    for (const char* f : {"main.go", "cmd/app.go", "README.md", "docs/guide.MD", "notes.txt", "vendor/v.go",
                          "vendor/lib/w.go", ".env", "node_modules/m.go", "weird..name.go"}) {
        put(f, "needle here\n");
    }
    put("blob.bin", std::string("needle\0binary", 13));
    auto paths = [&](const std::string& include, const std::string& exclude) {
        auto found = fs->Search("needle", include, exclude, false, 0);
        std::string out;
        for (const auto& m : *found) out += m.path + " ";
        return out;
    };
    EXPECT_EQ(paths("", ""), "README.md cmd/app.go docs/guide.MD main.go notes.txt vendor/lib/w.go vendor/v.go ");
    EXPECT_EQ(paths("*.go, *.md", ""), "README.md cmd/app.go docs/guide.MD main.go vendor/lib/w.go vendor/v.go ");
    EXPECT_EQ(paths("*.go", "vendor/*"), "cmd/app.go main.go vendor/lib/w.go ");
    EXPECT_EQ(paths(" , ", "*.txt,*.md"), "cmd/app.go main.go vendor/lib/w.go vendor/v.go ");
}

// Every way the search finds candidate lines must agree with the plain definition: each
// line (split at line feeds, carriage returns kept) tested on its own.
// The search box refuses an empty pattern, but the matcher itself must still read one as
// Go's regexp does (every line matches); it once kept no regex for it and crashed.
TEST(WorkspaceMatcher, EmptyPatternMatchesEveryLine) {
    for (bool case_sensitive : {false, true}) {
        auto m = detail::LineMatcher::compile("", case_sensitive);
        ASSERT_TRUE(m.ok());
        std::vector<std::pair<size_t, size_t>> lines;
        (*m)->for_each_line("a\n\nbc", [&](size_t b, size_t e) {
            lines.emplace_back(b, e);
            return true;
        });
        EXPECT_EQ(lines, (std::vector<std::pair<size_t, size_t>>{{0, 1}, {2, 2}, {3, 5}})) << case_sensitive;
    }
}

TEST_F(WorkspaceFsTest, SearchAgreesWithLineByLineMatching) {
    const std::string text =
        "int main() {\n"
        "  std::unique_ptr<Foo> p;\r\n"
        "  std::shared_ptr<Bar> q; // Mutex_Try_Lock\n"
        "\n"
        "Kelvin \xE2\x84\xAA and long \xC5\xBF here\n"
        "end of line$\n"
        "tab\there\n"
        "PTHREAD_MUTEX_INITIALIZER;\n"
        "last line without feed";
    put("t.txt", text);
    put("trailing.txt", "one\ntwo\n");
    const std::vector<std::string> patterns = {
        "main",        "MAIN",           "std::",          "\\bstd::[a-z_]+_ptr<", "mutex_[a-z]+_lock", "k",
        "s",           "kelvin",         "ptr<.*;$",       "^$",                   "^",                 "x*",
        ";\\r$",       "\\Aend",         "line\\z",        "(?m)^tab",             "(?-m)^std",         "here$",
        "long|Bar",    "p.*q",           "[[:upper:]]{5}", "o\\nt",                "a\\sb",             "é",
        "feed$",       "INITIALIZER;",   "\\btwo\\b",      "(?i)kelvin",            "e\\st",             "[^;]*two",
    };
    for (const std::string& p : patterns) {
        for (bool cs : {false, true}) {
            std::string want;
            for (const char* file : {"t.txt", "trailing.txt"}) {
                const RE2 re(cs ? p : "(?i)" + p);
                ASSERT_TRUE(re.ok()) << p;
                std::string content = *fs->Read(file);
                int line = 0;
                for (size_t start = 0;;) {
                    size_t nl = content.find('\n', start);
                    std::string l = content.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                    ++line;
                    if (RE2::PartialMatch(l, re)) want += std::string(file) + ":" + std::to_string(line) + ":" + trim_space(l) + "\n";
                    if (nl == std::string::npos) break;
                    start = nl + 1;
                }
            }
            auto got = fs->Search(p, "", "", cs, 1000);
            ASSERT_TRUE(got.ok()) << p << ": " << got.error().message();
            EXPECT_EQ(joined(*got), want) << "pattern " << p << (cs ? " (case-sensitive)" : "");
        }
    }
}

TEST_F(WorkspaceFsTest, ReplacePreviewMatchesApplyAndExpandsGroups) {
    put("a.go", "foo(1) foo(22)\nbar foo(3)\n");
    put("sub/b.md", "nothing here\n");
    put("sub/c.txt", "FOO(4)");
    auto preview = fs->ReplaceInFiles("foo\\((\\d+)\\)", "bar[$1]", "", "", false, 0, false);
    ASSERT_TRUE(preview.ok());
    EXPECT_EQ(contents(abs("a.go")), "foo(1) foo(22)\nbar foo(3)\n");
    auto applied = fs->ReplaceInFiles("foo\\((\\d+)\\)", "bar[$1]", "", "", false, 0, true);
    ASSERT_TRUE(applied.ok());
    ASSERT_EQ(preview->size(), 2u);
    ASSERT_EQ(applied->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(json::encode((*preview)[i].to_json()), json::encode((*applied)[i].to_json()));
    }
    EXPECT_EQ(json::encode((*applied)[0].to_json()), "{\"path\":\"a.go\",\"count\":3}\n");
    EXPECT_EQ((*applied)[1].path, "sub/c.txt");
    EXPECT_EQ(contents(abs("a.go")), "bar[1] bar[22]\nbar bar[3]\n");
    EXPECT_EQ(contents(abs("sub/c.txt")), "bar[4]");

    EXPECT_EQ(fs->ReplaceInFiles("bar", "x", "", "", true, 1, false)->size(), 1u);
    EXPECT_EQ(outcome(fs->ReplaceInFiles("", "x", "", "", true, 0, false)), "pattern required");
}

TEST_F(WorkspaceFsTest, ReplacementTemplatesExpandLikeGo) {
    struct Case {
        std::string pattern, input, tmpl, want;
        int count;
    };
    const std::vector<Case> cases = {
        {"(\\w+)@(\\w+)", "ann@host", "$2 at $1", "host at ann", 1},
        {"(\\w+)@(\\w+)", "ann@host", "${1}x", "annx", 1},
        {"(\\w+)@(\\w+)", "ann@host", "$1x", "", 1},  // the name "1x" is taken whole and names no group
        {"(\\w+)@(\\w+)", "ann@host", "$9|$0", "|ann@host", 1},
        {"(?P<user>\\w+)@(?P<dom>\\w+)", "ann@host", "$dom/${user}", "host/ann", 1},
        {"(\\w+)@", "ann@", "$$1 costs $", "$1 costs $", 1},
        {"(\\w+)@", "ann@", "${1", "${1", 1},
        {"(a)|(b)", "ab", "[$2]", "[][b]", 2},
        {"a*", "baaac", "X", "XbXcX", 3},
        {"x*", "héé", "-", "-h-é-é-", 4},
        {"x\\ny", "ax\nyb", "+", "a+b", 1},
    };
    for (const auto& c : cases) {
        put("f.txt", c.input);
        auto r = fs->ReplaceInFiles(c.pattern, c.tmpl, "f.txt", "", true, 0, true);
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(r->size(), 1u) << c.pattern;
        EXPECT_EQ(r->front().count, c.count) << c.pattern << " on " << c.input;
        EXPECT_EQ(contents(abs("f.txt")), c.want) << c.pattern << " with " << c.tmpl;
    }
}

TEST_F(WorkspaceFsTest, ListFilesAndWalkGoDepthFirstInByteOrder) {
    for (const char* f : {"b.txt", "a/z.txt", "a/b/c.txt", "B.txt", ".git/HEAD", "node_modules/x.js", "a/.env"}) put(f, "x");
    auto files = fs->ListFiles(0);
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(*files, (std::vector<std::string>{"B.txt", "a/b/c.txt", "a/z.txt", "b.txt"}));
    EXPECT_EQ(*fs->ListFiles(2), (std::vector<std::string>{"B.txt", "a/b/c.txt"}));

    std::string seen;
    auto st = fs->Walk("a", [&](const std::string& path, const DirEntry& e) -> Result<WalkStep> {
        seen += path + (e.is_dir ? "/ " : " ");
        return path == "a/b" ? WalkStep::SkipDir : WalkStep::Continue;
    });
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(seen, "a/ a/b/ a/z.txt ");

    st = fs->Walk("", [&](const std::string& path, const DirEntry&) -> Result<WalkStep> {
        if (path == "a/z.txt") return Error("enough");
        return WalkStep::Continue;
    });
    EXPECT_EQ(outcome(st), "enough");
    EXPECT_EQ(outcome(fs->Walk("missing", [](const std::string&, const DirEntry&) { return WalkStep::Continue; })),
              "stat " + abs("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace kw::workspace
