#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "memory/vector_store.h"
#include "support/fake_model_server.h"
#include "workspace/fs.h"
#include "workspace_fixture.h"

namespace kw::workspace {
namespace {

using kw::testing::FakeModelServer;

TEST(WorkspaceTextFiles, IndexingPicksSourceEndingsOnly) {
    for (const char* yes : {"a.go", "B.PY", "x/y.js", "t.ts", "i.html", "s.css", "c.yaml", "c.yml", "p.json",
                            "R.md", "n.txt", "m.rs", "J.java", "c.c", "c.cpp", "c.h"}) {
        EXPECT_TRUE(isTextFile(yes)) << yes;
    }
    for (const char* no : {"a.tsx", "a.hpp", "a.jsx", "img.png", "Makefile", "go"}) EXPECT_FALSE(isTextFile(no)) << no;
}

class WorkspaceIndexTest : public WorkspaceFsTest {
protected:
    FakeModelServer server;
    kw::testing::TempDir memdir;
    memory::VectorStore store{true, memdir.path(), server.url()};
};

TEST_F(WorkspaceIndexTest, IndexAllCutsSourceFilesIntoFortyLineChunks) {
    std::string app;
    for (int i = 1; i <= 95; ++i) app += "line " + std::to_string(i) + (i < 95 ? "\n" : "");
    put("app.go", app);
    put("logo.png", "\x89PNG line");
    put(".git/config.txt", "line");
    for (int i = 0; i < 40; ++i) put("pkg/f" + std::to_string(i) + ".md", "notes " + std::to_string(i));

    IndexAll(Ctx::background(), fs.get(), &store);
    EXPECT_EQ(store.Count(), 43u);
    EXPECT_LE(store.Saves().saves, 3u);

    auto hits = store.Search(Ctx::background(), "line 1 line 41 line 81", 100);
    ASSERT_TRUE(hits.ok());
    std::vector<int> starts;
    for (const auto& h : *hits) {
        if (h.metadata.value("path", "") != "app.go") continue;
        starts.push_back(h.metadata["start_line"].get<int>());
        const int first = starts.back();
        EXPECT_EQ(h.text.substr(0, h.text.find('\n', 13)), "file:app.go\nline " + std::to_string(first));
        const int lines = static_cast<int>(std::count(h.text.begin(), h.text.end(), '\n'));
        EXPECT_EQ(lines, first == 81 ? 15 : 40);
    }
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<int>{1, 41, 81}));
}

TEST_F(WorkspaceIndexTest, NothingHappensWithoutAWorkspaceOrAnEnabledStore) {
    put("a.go", "package a");
    memory::VectorStore off(false, "", server.url());
    IndexAll(Ctx::background(), fs.get(), &off);
    IndexAll(Ctx::background(), fs.get(), nullptr);
    IndexAll(Ctx::background(), nullptr, &store);
    FS closed;
    IndexAll(Ctx::background(), &closed, &store);
    EXPECT_EQ(store.Count(), 0u);
    EXPECT_EQ(server.count("/api/embeddings"), 0u);
}

TEST_F(WorkspaceIndexTest, RecallChunksKeepsWorkspaceChunksOnly) {
    put("auth.go", "func login(user, password string) error");
    IndexAll(Ctx::background(), fs.get(), &store);
    ASSERT_TRUE(store.Add(Ctx::background(), "user prefers login with password managers"));
    const auto ctx = Ctx::background();

    auto chunks = RecallChunks(ctx, &store, "login user password", 0);
    EXPECT_EQ(chunks, (std::vector<std::string>{"file:auth.go\nfunc login(user, password string) error"}));
    EXPECT_TRUE(RecallChunks(ctx, &store, "", 3).empty());
    EXPECT_TRUE(RecallChunks(ctx, nullptr, "login", 3).empty());
    memory::VectorStore off(false, "", server.url());
    EXPECT_TRUE(RecallChunks(ctx, &off, "login", 3).empty());
    server.stop();
    EXPECT_TRUE(RecallChunks(ctx, &store, "login", 3).empty());
}

}  // namespace
}  // namespace kw::workspace
