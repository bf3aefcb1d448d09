#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "memory/vector_store.h"
#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "support/recording_writer.h"

namespace kw::api {
namespace {

using kw::testing::FakeModelServer;
using kw::testing::FakeScript;
using kw::testing::TempDir;
using HandlerFn = void (Handlers::*)(net::Request&, net::ResponseWriter&);

using kw::testing::RecordingWriter;

struct Answer {
    int status;
    std::string content_type;
    std::string body;
};

Answer call(memory::VectorStore* mem, HandlerFn fn, const std::string& query, const std::string& body = "") {
    ServerOptions opts;
    opts.mem = mem;
    Handlers handlers(opts);
    net::Request r;
    r.raw_query = query;
    r.body = body;
    RecordingWriter w;
    (handlers.*fn)(r, w);
    return {w.status, w.headers.get("Content-Type"), w.body};
}

class MemoryHandlersTest : public ::testing::Test {
protected:
    FakeModelServer server;
    TempDir dir;
    memory::VectorStore store{true, dir.path(), server.url()};
};

TEST_F(MemoryHandlersTest, SwitchedOffMemoryAnswers503) {
    memory::VectorStore off(false, dir.path(), server.url());
    for (memory::VectorStore* mem : {&off, static_cast<memory::VectorStore*>(nullptr)}) {
        for (HandlerFn fn : {&Handlers::AddMemory, &Handlers::SearchMemory}) {
            auto a = call(mem, fn, "q=x", R"({"text":"x"})");
            EXPECT_EQ(a.status, 503);
            EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
            EXPECT_EQ(a.body, "memory is disabled\n");
        }
    }
    EXPECT_EQ(server.count("/api/embeddings"), 0u);
}

TEST_F(MemoryHandlersTest, AddAnswersTheCountOrWhyNot) {
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"", 400, "EOF\n"},
        {"{\"text\":", 400, "unexpected EOF\n"},
        {R"({"text":5})", 400, "json: cannot unmarshal number into Go struct field memoryRequest.text of type string\n"},
        {R"({"text":"x","metadata":[1]})", 400,
         "json: cannot unmarshal array into Go struct field memoryRequest.metadata of type map[string]interface {}\n"},
        {R"({"text":""})", 400, "text is required\n"},
        {R"({"metadata":{"a":1}})", 400, "text is required\n"},
        {R"({"text":"first note"})", 201, "{\"count\":1,\"status\":\"ok\"}\n"},
        {R"({"text":"second <note>","metadata":{"z":true,"a":2.0}})", 201, "{\"count\":2,\"status\":\"ok\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto a = call(&store, &Handlers::AddMemory, "", c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.answer);
    }
    auto a = call(&store, &Handlers::SearchMemory, "q=second+note&k=1");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body.rfind(R"({"count":2,"results":[{"text":"second \u003cnote\u003e","score":)", 0), 0u) << a.body;
    EXPECT_NE(a.body.find(R"(,"metadata":{"a":2,"z":true}}]})"), std::string::npos) << a.body;
}

TEST_F(MemoryHandlersTest, SearchCountsDefaultToFive) {
    auto empty = call(&store, &Handlers::SearchMemory, "q=anything");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "{\"count\":0,\"results\":null}\n");
    EXPECT_EQ(server.count("/api/embeddings"), 0u);

    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(store.Add(Ctx::background(), "note number " + std::to_string(i)).ok());

    struct Case {
        std::string query;
        int status;
        size_t results;
    };
    const std::vector<Case> cases = {
        {"q=note", 200, 5},         {"q=note&k=0", 200, 5},  {"q=note&k=-2", 200, 5}, {"q=note&k=abc", 200, 5},
        {"q=note&k=2", 200, 2},     {"q=note&k=%2B3", 200, 3}, {"q=note&k=+3", 200, 5}, {"q=note&k=99", 200, 7}, {"k=3", 400, 0},
        {"q=&k=3", 400, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto a = call(&store, &Handlers::SearchMemory, c.query);
        ASSERT_EQ(a.status, c.status) << a.body;
        if (c.status != 200) {
            EXPECT_EQ(a.body, "query parameter 'q' is required\n");
            continue;
        }
        auto v = nlohmann::json::parse(a.body);
        EXPECT_EQ(v["count"], 7);
        EXPECT_EQ(v["results"].size(), c.results);
    }
}

TEST_F(MemoryHandlersTest, ModelServerFailureIs500WithItsStatusAndBody) {
    ASSERT_TRUE(store.Add(Ctx::background(), "stored before the failure").ok());
    FakeScript script;
    script.path_status["/api/embeddings"] = 404;
    script.error_body = R"({"error":"model \"nomic-embed-text\" not found"})";
    server.set_script(script);

    auto add = call(&store, &Handlers::AddMemory, "", R"({"text":"x"})");
    EXPECT_EQ(add.status, 500);
    EXPECT_EQ(add.body, "memory add: ollama embeddings: status 404: " + script.error_body + "\n");
    auto search = call(&store, &Handlers::SearchMemory, "q=x");
    EXPECT_EQ(search.status, 500);
    EXPECT_EQ(search.body, "memory search: ollama embeddings: status 404: " + script.error_body + "\n");
    EXPECT_EQ(store.Count(), 1u);
}

}  // namespace
}  // namespace kw::api
