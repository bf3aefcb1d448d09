#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "base/gotext.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/recording_writer.h"

namespace kw::api {
namespace {

using kw::testing::TempDir;
using HandlerFn = void (Handlers::*)(net::Request&, net::ResponseWriter&);

using kw::testing::RecordingWriter;

struct Answer {
    int status;
    std::string content_type;
    std::string body;
};

class StoreHandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = store::Store::Open(dir.file("kw.db"));
        ASSERT_TRUE(s.ok()) << s.error().message();
        db = std::move(*s);
        ServerOptions opts;
        opts.store = db.get();
        handlers = std::make_unique<Handlers>(opts);
    }

    Answer call(HandlerFn fn, const std::string& query = "", const std::string& body = "",
                const std::string& id = "") {
        net::Request r;
        r.raw_query = query;
        r.body = body;
        if (!id.empty()) r.path_params["id"] = id;
        RecordingWriter w;
        (handlers.get()->*fn)(r, w);
        return {w.status, w.headers.get("Content-Type"), w.body};
    }

    size_t listed(HandlerFn fn, const std::string& query, const char* key) {
        auto a = call(fn, query);
        EXPECT_EQ(a.status, 200) << a.body;
        auto v = nlohmann::json::parse(a.body);
        return (key ? v[key] : v).size();
    }

    TempDir dir;
    std::unique_ptr<store::Store> db;
    std::unique_ptr<Handlers> handlers;
    Ctx ctx = Ctx::background();
};

TEST_F(StoreHandlersTest, FreshDatabaseAnswers) {
    const std::pair<HandlerFn, const char*> cases[] = {
        {&Handlers::ListEvents, "null\n"},
        {&Handlers::ListTasks, "{\"tasks\":null}\n"},
        {&Handlers::GetMemos, "{\"memos\":[]}\n"},
    };
    for (const auto& [fn, want] : cases) {
        auto a = call(fn);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.content_type, "application/json");
        EXPECT_EQ(a.body, want);
    }
}

TEST_F(StoreHandlersTest, LimitDefaultsToFiftyAndHasNoCeiling) {
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(db->Log(ctx, store::Event{.kind = "chat"}).ok());
        ASSERT_TRUE(db->UpsertTask(ctx, store::Task{.id = "t" + std::to_string(i), .status = "done"}).ok());
        ASSERT_TRUE(db->AddMemo(ctx, "m", "").ok());
    }
    const std::pair<const char*, size_t> limits[] = {
        {"", 50},         {"limit=abc", 50}, {"limit=-3", 50}, {"limit=0", 50},
        {"limit=7", 7},   {"limit=%2B5", 5},   {"limit=100000", 60}, {"limit=5x", 50},
        {"limit=99999999999999999999", 50},
    };
    for (const auto& [query, want] : limits) {
        EXPECT_EQ(listed(&Handlers::ListEvents, query, nullptr), want) << query;
        EXPECT_EQ(listed(&Handlers::ListTasks, query, "tasks"), want) << query;
        EXPECT_EQ(listed(&Handlers::GetMemos, query, "memos"), want) << query;
    }
}

TEST_F(StoreHandlersTest, AddMemoAnswers) {
    const std::vector<std::pair<std::string, Answer>> cases = {
        {R"({"text":""})", {400, "text/plain; charset=utf-8", "text is required\n"}},
        {R"({"author":"a"})", {400, "text/plain; charset=utf-8", "text is required\n"}},
        {"", {400, "text/plain; charset=utf-8", "EOF\n"}},
        {R"({"text":)", {400, "text/plain; charset=utf-8", "unexpected EOF\n"}},
        {"text=hi", {400, "text/plain; charset=utf-8", "invalid character 'e' in literal true (expecting 'r')\n"}},
        {R"({"text":5})",
         {400, "text/plain; charset=utf-8",
          "json: cannot unmarshal number into Go struct field memoRequest.text of type string\n"}},
        {R"({"text":"first","author":"ann"})", {201, "application/json", "{\"status\":\"ok\"}\n"}},
        {R"({"text":"hi"} and more)", {201, "application/json", "{\"status\":\"ok\"}\n"}},
    };
    for (const auto& [body, want] : cases) {
        auto a = call(&Handlers::AddMemo, "", body);
        EXPECT_EQ(a.status, want.status) << body;
        EXPECT_EQ(a.content_type, want.content_type) << body;
        EXPECT_EQ(a.body, want.body) << body;
    }

    // Only the accepted memos are stored; the newest comes first and has no author key.
    auto list = call(&Handlers::GetMemos);
    auto memos = json::Value::parse(list.body)["memos"];
    ASSERT_EQ(memos.size(), 2u) << list.body;
    std::vector<std::string> keys;
    for (auto it = memos[0].begin(); it != memos[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "created_at"}));
    EXPECT_EQ(memos[0]["text"], "hi");
    EXPECT_TRUE(parse_rfc3339(memos[0]["created_at"].get<std::string>()).ok());
    EXPECT_EQ(memos[1]["author"], "ann");
}

TEST_F(StoreHandlersTest, DeleteMemoAnswers) {
    auto id = db->AddMemo(ctx, "doomed", "");
    ASSERT_TRUE(id.ok());
    const std::pair<std::string, int> cases[] = {
        {"x", 400}, {"1.5", 400}, {"99999999999999999999", 400}, {" 1", 400},
        {"999999", 204}, {"-4", 204}, {std::to_string(*id), 204},
    };
    for (const auto& [path_id, want] : cases) {
        auto a = call(&Handlers::DeleteMemo, "", "", path_id);
        EXPECT_EQ(a.status, want) << path_id;
        EXPECT_EQ(a.body, want == 400 ? "invalid id\n" : "") << path_id;
    }
    EXPECT_EQ(call(&Handlers::GetMemos).body, "{\"memos\":[]}\n");
}

TEST_F(StoreHandlersTest, StorageFailuresAndMissingStore) {
    const HandlerFn all[] = {&Handlers::ListEvents, &Handlers::ListTasks, &Handlers::GetMemos, &Handlers::AddMemo,
                             &Handlers::DeleteMemo};
    db->Close();
    for (auto fn : all) {
        auto a = call(fn, "", R"({"text":"hi"})", "1");
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, "sql: database is closed\n");
    }
    handlers->store = nullptr;
    for (auto fn : all) {
        auto a = call(fn, "", R"({"text":"hi"})", "1");
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(a.body, "store unavailable\n");
    }
}

TEST_F(StoreHandlersTest, RecordsAreListedNewestFirst) {
    ASSERT_TRUE(db->Log(ctx, store::Event{.kind = "node_register", .node_id = "n1"}).ok());
    ASSERT_TRUE(db->Log(ctx, store::Event{.kind = "chat", .model = "m", .duration_ms = 5}).ok());
    ASSERT_TRUE(db->UpsertTask(ctx, store::Task{.id = "abc", .status = "done", .error = "bad"}).ok());

    auto events = json::Value::parse(call(&Handlers::ListEvents).body);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["ID"], 2);
    EXPECT_EQ(events[0]["Kind"], "chat");
    EXPECT_EQ(events[1]["NodeID"], "n1");

    auto tasks = json::Value::parse(call(&Handlers::ListTasks).body)["tasks"];
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["error"], "bad");
    EXPECT_FALSE(tasks[0].contains("plan_json"));
}

}  // namespace
}  // namespace kw::api
