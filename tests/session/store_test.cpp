// The session store on a real database file: message replacement is all or nothing and the
// full-text index agrees with the messages; hostile search input is matched as text.

#include <gtest/gtest.h>

#include <thread>

#include "session/store.h"
#include "session/text.h"
#include "store/store.h"
#include "support/child_process.h"

namespace kw::session {
namespace {

class SessionStore : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::move(*store::Store::Open(dir.file("kw.db")));
        auto s = Store::New(ctx, *db);
        ASSERT_TRUE(s) << s.error().message();
        sessions = std::move(*s);
    }
    void TearDown() override { db->Close(); }

    std::vector<Message> msgs(std::initializer_list<std::string> htmls) {
        std::vector<Message> out;
        for (const auto& h : htmls) out.push_back({.role = "user", .html = h});
        return out;
    }
    std::vector<std::string> snippets(const std::string& root, const std::string& q) {
        auto hits = sessions->Search(ctx, root, q, 0);
        EXPECT_TRUE(hits) << q << ": " << hits.error().message();
        std::vector<std::string> out;
        if (hits)
            for (const auto& h : *hits) out.push_back(h.snippet);
        return out;
    }
    // Rows of the index that do not match a message exactly (id, session, role, text).
    int64_t disagreeing_rows() {
        return *db->db().with_conn(ctx, [](store::Conn& c) -> Result<int64_t> {
            auto st = c.prepare(
                "SELECT (SELECT count(*) FROM ide_session_messages) + (SELECT count(*) FROM ide_session_messages_fts) - "
                "2 * (SELECT count(*) FROM ide_session_messages m JOIN ide_session_messages_fts f ON f.rowid = m.id "
                "AND f.session_id = m.session_id AND f.role = m.role)");
            if (!st) return st.error();
            (void)st->step();
            return st->column_int64(0);
        });
    }

    kw::testing::TempDir dir;
    Ctx ctx = Ctx::background();
    std::unique_ptr<store::Store> db;
    std::unique_ptr<Store> sessions;
};

TEST_F(SessionStore, AFailedReplacementLeavesTheOldMessagesAndIndex) {
    ASSERT_TRUE(sessions->Create(ctx, {.id = "s1", .workspace_root = "/w", .mode = "ask"}));
    ASSERT_TRUE(sessions->ReplaceMessages(ctx, "s1", msgs({"<p>old alpha</p>", "<p>old beta</p>"})));
    // A statement that fails halfway through the new messages.
    ASSERT_TRUE(db->db().with_conn(ctx, [](store::Conn& c) {
        return c.exec("CREATE TRIGGER boom BEFORE INSERT ON ide_session_messages WHEN NEW.html = 'boom' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    Status st = sessions->ReplaceMessages(ctx, "s1", msgs({"<p>new gamma</p>", "boom", "<p>new delta</p>"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "refused");

    auto kept = sessions->GetMessages(ctx, "s1");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].html, "<p>old alpha</p>");
    EXPECT_EQ(snippets("/w", "alpha").size(), 1u);
    EXPECT_TRUE(snippets("/w", "gamma").empty());
    EXPECT_EQ(disagreeing_rows(), 0);
    // The connection is usable afterwards: no transaction was left open.
    ASSERT_TRUE(sessions->ReplaceMessages(ctx, "s1", msgs({"<p>new gamma</p>"})));
    EXPECT_EQ(snippets("/w", "gamma").size(), 1u);
    EXPECT_TRUE(snippets("/w", "alpha").empty());
    EXPECT_EQ(disagreeing_rows(), 0);
}

TEST_F(SessionStore, SavingAGrowingChatRewritesOnlyWhatChanged) {
    ASSERT_TRUE(sessions->Create(ctx, {.id = "s1", .workspace_root = "/w", .mode = "ask"}));
    auto ids_and_htmls = [&] {
        std::vector<std::pair<int64_t, std::string>> out;
        auto stored = sessions->GetMessages(ctx, "s1");
        for (const auto& m : *stored) out.emplace_back(m.id, m.html);
        return out;
    };
    ASSERT_TRUE(sessions->ReplaceMessages(ctx, "s1", msgs({"<p>one</p>", "<p>two</p>"})));

    // Each step: the whole new list, and how many of the rows before it keep their ids.
    struct Step {
        std::vector<std::string> htmls;
        size_t kept;
    } steps[] = {
        {{"<p>one</p>", "<p>two</p>", "<p>three</p>"}, 2},  // a turn appended
        {{"<p>one</p>", "<p>deux</p>", "<p>three</p>"}, 1},  // an edit in the middle
        {{"<p>one</p>"}, 1},                                 // cut short
        {{"<p>zero</p>", "<p>one</p>"}, 0},                  // nothing in common at the front
        {{}, 0},
    };
    for (const auto& step : steps) {
        auto before = ids_and_htmls();
        std::vector<Message> list;
        for (const auto& h : step.htmls) list.push_back({.role = "user", .html = h});
        ASSERT_TRUE(sessions->ReplaceMessages(ctx, "s1", list));
        auto after = ids_and_htmls();
        ASSERT_EQ(after.size(), step.htmls.size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].second, step.htmls[i]);
            if (i < step.kept) EXPECT_EQ(after[i].first, before[i].first) << step.htmls[i];
            else if (!before.empty()) EXPECT_GT(after[i].first, before.back().first) << step.htmls[i];
        }
        EXPECT_EQ(disagreeing_rows(), 0);
    }
    EXPECT_TRUE(snippets("/w", "two").empty());
    EXPECT_TRUE(snippets("/w", "one").empty());

    // A role change is a change too.
    ASSERT_TRUE(sessions->ReplaceMessages(ctx, "s1", msgs({"<p>same</p>"})));
    ASSERT_TRUE(sessions->ReplaceMessages(ctx, "s1", {{.role = "bot", .html = "<p>same</p>"}}));
    auto roles = sessions->GetMessages(ctx, "s1");
    ASSERT_EQ(roles->size(), 1u);
    EXPECT_EQ((*roles)[0].role, "bot");
    EXPECT_EQ(disagreeing_rows(), 0);
}

TEST_F(SessionStore, HostileQueriesMatchOnlyAsText) {
    ASSERT_TRUE(sessions->Create(ctx, {.id = "s1", .workspace_root = "/w", .title = "T"}));
    ASSERT_TRUE(sessions->Create(ctx, {.id = "s2", .workspace_root = "/other"}));
    ASSERT_TRUE(sessions->ReplaceMessages(
        ctx, "s1",
        msgs({"<p>a &amp; b</p>", "<pre>select * from body where x NEAR y</pre>", "quote \"inside\" here",
              "star* wars AND peace"})));
    ASSERT_TRUE(sessions->ReplaceMessages(ctx, "s2", msgs({"<p>a &amp; b elsewhere</p>"})));
    struct Case {
        std::string query;
        std::vector<std::string> snippets;
    };
    const std::string huge(1 << 20, 'x');
    const std::vector<Case> cases = {
        {"b", {"a & **b**"}},
        {"a\"b", {"**a & b**"}},  // the phrase a b
        {"\"unbalanced", {}},
        {"body:select", {}},                       // a column filter is text, not a filter
        {"NEAR(x y)", {}},
        {"x NEAR y", {"select * from body where **x** **NEAR** **y**"}},
        {"sel*", {}},                              // no prefix search
        {"star*", {"**star*** wars AND peace"}},   // the star is punctuation, the word matches
        {"wars OR nothing", {}},                   // OR is a word that must occur
        {"AND", {"star* wars **AND** peace"}},
        {"*", {}},
        {"-", {}},
        {std::string("inside\0here", 11), {"quote \"**inside**\" **here**"}},
        {"   \t\n ", {}},
        {"", {}},
        {huge, {}},
        {std::string(300, '"'), {}},
        {"(((", {}},
        {"\xff\xfe inside", {"quote \"**inside**\" here"}},  // bytes without a token add nothing
    };
    for (const auto& c : cases) {
        auto hits = sessions->Search(ctx, "/w", c.query, 0);
        ASSERT_TRUE(hits) << c.query.substr(0, 40) << ": " << hits.error().message();
        std::vector<std::string> got;
        for (const auto& h : *hits) {
            EXPECT_EQ(h.session_id, "s1");
            got.push_back(h.snippet);
        }
        EXPECT_EQ(got, c.snippets) << c.query.substr(0, 40);
    }
}

TEST_F(SessionStore, HitsComeNewestSessionFirstForRareAndCommonWords) {
    // Every message holds "common" (too many matches to rank one by one, so sessions are
    // probed newest first); "text 9" and "rare" match a few. Either way the newest session
    // by updated_at comes first, whatever order the messages were written in.
    for (int i = 0; i < 60; ++i) {
        std::string id = "s" + std::to_string(i);
        ASSERT_TRUE(sessions->Create(ctx, {.id = id, .workspace_root = i == 7 ? "/other" : "/w", .title = id}));
        std::vector<Message> m;
        for (int j = 0; j < 10; ++j) m.push_back({.role = "user", .html = "<p>common text " + std::to_string(j) + "</p>"});
        if (i % 20 == 3) m[5].html = "<p>a rare common find</p>";
        ASSERT_TRUE(sessions->ReplaceMessages(ctx, id, m));
    }
    // Session i was updated i minutes after 2030-01-01, except s2, the newest of all.
    ASSERT_TRUE(db->db().with_conn(ctx, [](store::Conn& c) {
        return c.exec("UPDATE ide_sessions SET updated_at = datetime('2030-01-01', "
                      "'+' || CAST(substr(id, 2) AS INTEGER) || ' minutes'); "
                      "UPDATE ide_sessions SET updated_at = '2031-01-01 00:00:00' WHERE id = 's2'");
    }));
    auto hits = [&](const std::string& q, int limit) {
        auto found = sessions->Search(ctx, "/w", q, limit);
        EXPECT_TRUE(found) << found.error().message();
        std::vector<std::string> out;
        for (const auto& h : *found) out.push_back(h.session_id + ":" + h.snippet);
        return out;
    };
    auto common = hits("common", 25);
    ASSERT_EQ(common.size(), 25u);
    EXPECT_EQ(common[0], "s2:**common** text 9");
    EXPECT_EQ(common[9], "s2:**common** text 0");
    EXPECT_EQ(common[10], "s59:**common** text 9");
    EXPECT_EQ(common[24], "s58:**common** text 5");
    EXPECT_EQ(hits("text 9", 4), (std::vector<std::string>{"s2:common **text** **9**", "s59:common **text** **9**",
                                                             "s58:common **text** **9**", "s57:common **text** **9**"}));
    EXPECT_EQ(hits("rare", 0), (std::vector<std::string>{"s43:a **rare** common find", "s23:a **rare** common find",
                                                         "s3:a **rare** common find"}));

    // With thousands more matches in another workspace the word counts as very common and
    // sessions are probed one by one; the page is the same.
    for (int i = 0; i < 500; ++i) {
        std::string id = "bulk" + std::to_string(i);
        ASSERT_TRUE(sessions->Create(ctx, {.id = id, .workspace_root = "/bulk"}));
        ASSERT_TRUE(sessions->ReplaceMessages(ctx, id, std::vector<Message>(10, {.role = "bot", .html = "common"})));
    }
    EXPECT_EQ(hits("common", 25), common);
}

TEST_F(SessionStore, ChatsChangedWithinOneSecondListInTheOrderTheyChanged) {
    ASSERT_TRUE(sessions->Create(ctx, {.id = "s1", .workspace_root = "/w", .mode = "ask"}));
    ASSERT_TRUE(sessions->Create(ctx, {.id = "s2", .workspace_root = "/w", .mode = "ask"}));
    auto newest = [&] { return (*sessions->List(ctx, "/w", 0)).front().id; };
    for (int round = 0; round < 3; ++round) {
        for (const char* id : {"s1", "s2"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // times are kept to the millisecond
            ASSERT_TRUE(sessions->ReplaceMessages(ctx, id, msgs({"<p>turn</p>"})));
            EXPECT_EQ(newest(), id) << "round " << round;
        }
    }
}

TEST(SessionText, StripAndSanitise) {
    EXPECT_EQ(stripHTML("<p>a &amp; b</p>\n<div>&lt;tag&gt;&nbsp;&quot;q&quot; &#39;s&#39;</div>"), "a & b <tag> \"q\" 's'");
    EXPECT_EQ(stripHTML("&amp;lt; 1 < 2"), "&lt; 1 < 2");  // one pass, and a lone < stays
    EXPECT_EQ(sanitizeFTSQuery(" a\"b  c "), "\"a\"\"b\" \"c\"");
    EXPECT_EQ(sanitizeFTSQuery(std::string("x\0y", 3)), "\"x\" \"y\"");
    std::string many;
    for (int i = 0; i < 100; ++i) many += "w" + std::to_string(i) + " ";
    EXPECT_EQ(sanitizeFTSQuery(many).find("w32"), std::string::npos);  // bounded
    EXPECT_NE(sanitizeFTSQuery(many).find("\"w31\""), std::string::npos);
}

}  // namespace
}  // namespace kw::session
