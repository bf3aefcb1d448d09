#include "memory/vector_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/gotext.h"
#include "base/json_out.h"
#include "net/http_server.h"
#include "support/child_process.h"
#include "support/fake_model_server.h"

namespace kw::memory {
namespace {

using kw::testing::FakeModelServer;
using kw::testing::TempDir;

// The fake server's bag-of-words vectors without the server; texts starting with "fail:"
// cannot be embedded.
class LocalEmbedder : public Embedder {
public:
    explicit LocalEmbedder(size_t dims = 64) : dims_(dims) {}
    Result<std::vector<float>> Embed(const Ctx&, const std::string& text) const override {
        if (text.rfind("fail:", 0) == 0) return Error("no vector for " + text);
        return FakeModelServer::embed(text, dims_);
    }

private:
    size_t dims_;
};

std::shared_ptr<const Embedder> local(size_t dims = 64) { return std::make_shared<LocalEmbedder>(dims); }

nlohmann::json read_json(const std::string& path) {
    auto text = read_file(path);
    EXPECT_TRUE(text.ok()) << text.error().message();
    return nlohmann::json::parse(text.ok() ? *text : "null");
}

// A loopback server answering /api/embeddings with a fixed status and body.
class ScriptedEmbeddings {
public:
    ScriptedEmbeddings(int status, std::string body)
        : server_("127.0.0.1:0", [this, status, body](net::Request& r, net::ResponseWriter& w) {
              {
                  std::lock_guard lock(mu_);
                  last_ = r;
              }
              w.header().set("Content-Type", "application/json");
              w.write_header(status);
              w.write(body);
          }) {
        EXPECT_TRUE(server_.listen().ok());
        thread_ = std::thread([this] { (void)server_.serve(); });
    }
    ~ScriptedEmbeddings() {
        (void)server_.shutdown(Ctx::background().with_timeout(std::chrono::seconds(2)));
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    net::Request last() {
        std::lock_guard lock(mu_);
        return last_;
    }

private:
    std::mutex mu_;
    net::Request last_;
    net::HttpServer server_;
    std::thread thread_;
};

class VectorStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    Ctx ctx = Ctx::background();
    std::string file() const { return dir.file("vectors.json"); }
};

TEST_F(VectorStoreTest, EmbedAsksTheModelServerAndWordsItsFailures) {
    struct Case {
        int status;
        std::string body;
        std::string want_error;  // empty: the vector [0.5,-2,3e-08]
    };
    const std::vector<Case> cases = {
        {200, R"({"embedding":[0.5,-2,3e-8]})", ""},
        {404, "model not found", "ollama embeddings: status 404: model not found"},
        {500, "", "ollama embeddings: status 500: "},
        {200, R"({"embedding":[0.5,)", "decode embedding: unexpected EOF"},
        {200, R"({"embedding":"x"})",
         "decode embedding: json: cannot unmarshal string into Go struct field embeddingResponse.embedding of type "
         "[]float32"},
        {200, R"({"embedding":[]})", "ollama returned empty embedding"},
        {200, R"({"other":1})", "ollama returned empty embedding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ScriptedEmbeddings server(c.status, c.body);
        // A disabled store embeds all the same: the response cache borrows it.
        VectorStore store(false, "", server.url());
        auto v = store.Embed(ctx, "fix <the> bug & go");
        net::Request got = server.last();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.path, "/api/embeddings");
        EXPECT_EQ(got.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(nlohmann::json::parse(got.body),
                  (nlohmann::json{{"model", "nomic-embed-text"}, {"prompt", "fix <the> bug & go"}}));
        if (c.want_error.empty()) {
            ASSERT_TRUE(v.ok()) << v.error().message();
            EXPECT_EQ(*v, (std::vector<float>{0.5f, -2.0f, 3e-8f}));  // raw, not normalised
        } else {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error().message(), c.want_error);
        }
    }

    const int port = kw::testing::free_port();
    VectorStore store(true, "", "http://127.0.0.1:" + std::to_string(port));
    auto v = store.Embed(ctx, "x");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message().rfind("ollama embeddings: Post \"http://127.0.0.1:" + std::to_string(port) +
                                            "/api/embeddings\": ",
                                        0),
              0u)
        << v.error().message();
    EXPECT_EQ(store.Add(ctx, "x").error().message().rfind("memory add: ollama embeddings: Post ", 0), 0u);
}

TEST_F(VectorStoreTest, DisabledStoreKeepsNothingAndAsksNothing) {
    FakeModelServer server;
    VectorStore store(false, dir.path(), server.url());
    EXPECT_TRUE(store.Add(ctx, "remember me").ok());
    EXPECT_EQ(store.AddBatch(ctx, {{"a", nullptr}, {"b", nullptr}}).size(), 2u);
    auto found = store.Search(ctx, "remember me", 5);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(store.Count(), 0u);
    EXPECT_EQ(server.count("/api/embeddings"), 0u);
    EXPECT_FALSE(read_file(file()).ok());
}

TEST_F(VectorStoreTest, SearchRanksBestFirstAndKeepsTheEarlierOfEqualScores) {
    FakeModelServer server;
    VectorStore store(true, "", server.url());
    const std::vector<std::pair<std::string, int>> docs = {
        {"parser unicode escapes handled", 1},
        {"deploy docker", 2},
        {"parser unicode escapes handled", 3},  // same vector as 1, added later
        {"parser unicode", 4},
    };
    for (const auto& [text, n] : docs) ASSERT_TRUE(store.Add(ctx, text, {{"n", n}}).ok());
    server.clear();

    struct Case {
        int k;
        std::vector<int> want;  // metadata n, best first; equal scores may come in any order
    };
    for (const Case& c : std::vector<Case>{{1, {1}}, {2, {1, 3}}, {3, {1, 3, 4}}, {9, {1, 3, 4, 2}}, {0, {}}, {-1, {}}}) {
        SCOPED_TRACE(c.k);
        auto found = store.Search(ctx, "parser unicode escapes", c.k);
        ASSERT_TRUE(found.ok()) << found.error().message();
        std::vector<int> got;
        for (const auto& r : *found) got.push_back(r.metadata["n"].get<int>());
        if (got.size() >= 2 && got[0] == 3 && got[1] == 1) std::swap(got[0], got[1]);
        EXPECT_EQ(got, c.want);
        for (size_t i = 1; i < found->size(); ++i) EXPECT_GE((*found)[i - 1].score, (*found)[i].score);
        if (!found->empty()) {
            auto a = FakeModelServer::embed(docs[0].first), b = FakeModelServer::embed("parser unicode escapes");
            EXPECT_NEAR(found->front().score, dot(a.data(), b.data(), a.size()), 1e-6);
        }
    }
    EXPECT_EQ(server.count("/api/embeddings"), 4u);  // k <= 0 asks nothing

    auto json = store.Search(ctx, "deploy docker", 1);
    ASSERT_TRUE(json.ok());
    std::string text = json::encode_compact(json->front().to_json());
    EXPECT_EQ(text.rfind(R"({"text":"deploy docker","score":)", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(R"(,"metadata":{"n":2}})")) << text;
}

TEST_F(VectorStoreTest, SearchWithNothingStoredAsksNothing) {
    FakeModelServer server;
    VectorStore store(true, "", server.url());
    auto found = store.Search(ctx, "anything", 5);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(server.count("/api/embeddings"), 0u);
}

TEST_F(VectorStoreTest, ReloadFindsEarlierDocuments) {
    {
        VectorStore first(true, dir.path(), "", local());
        ASSERT_TRUE(first.Add(ctx, "gopls needs a go.mod", {{"path", "README.md"}, {"start_line", 3}}).ok());
        ASSERT_TRUE(first.Add(ctx, "terminal sessions end with the shell").ok());
    }
    VectorStore again(true, dir.path(), "", local());
    ASSERT_EQ(again.Count(), 2u);
    auto found = again.Search(ctx, "gopls go.mod", 1);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().text, "gopls needs a go.mod");
    EXPECT_EQ(json::encode_compact(json::Value(found->front().metadata)), R"({"path":"README.md","start_line":3})");
}

// Vectors written by other tools need not be unit length, and a vector of another length
// than the query's cannot be compared at all.
TEST_F(VectorStoreTest, RawVectorsAreRescaledAndOtherLengthsScoreZero) {
    auto unit = FakeModelServer::embed("alpha beta", 64);
    nlohmann::json raw = nlohmann::json::array();
    for (float x : unit) raw.push_back(x * 40.0);
    nlohmann::json docs = nlohmann::json::array({
        {{"text", "raw"}, {"embedding", raw}, {"added_at", "2025-03-01T10:00:00.5+02:00"}},
        {{"text", "short"}, {"embedding", {1, 0, 0}}, {"added_at", "2025-03-01T10:00:01Z"}},
        {{"text", "tiny"}, {"embedding", {1, 3e-7, -2.5e-8}}, {"metadata", nlohmann::json::object()}},
    });
    dir.write("vectors.json", docs.dump());

    VectorStore store(true, dir.path(), "", local());
    ASSERT_EQ(store.Count(), 3u);
    auto found = store.Search(ctx, "alpha beta", 5);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ(found->front().text, "raw");
    EXPECT_NEAR(found->front().score, 1.0, 1e-6);
    EXPECT_EQ((*found)[1].score, 0.0);
    EXPECT_EQ((*found)[2].score, 0.0);

    // The next save writes the loaded records back in unit length, floats as Go prints a
    // float32, times as they were read, empty metadata left out.
    ASSERT_TRUE(store.Add(ctx, "gamma").ok());
    auto text = read_file(file());
    ASSERT_TRUE(text.ok());
    auto saved = nlohmann::ordered_json::parse(*text);
    ASSERT_EQ(saved.size(), 4u);
    for (const auto& d : saved) {
        SCOPED_TRACE(d.dump());
        json::Value go = json::Value::array();
        double sum = 0;
        for (const auto& x : d["embedding"]) {
            go.push_back(json::float32(x.get<float>()));
            sum += x.get<double>() * x.get<double>();
        }
        EXPECT_NE(text->find("\"embedding\":" + json::encode_compact(go)), std::string::npos);
        EXPECT_NEAR(sum, 1.0, 1e-5);
        std::vector<std::string> keys;
        for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"text", "embedding", "added_at"}));
        if (d["added_at"] != "0001-01-01T00:00:00Z") {
            EXPECT_TRUE(parse_rfc3339(d["added_at"].get<std::string>()).ok());
        }
    }
    EXPECT_EQ(saved[0]["added_at"], "2025-03-01T10:00:00.5+02:00");
    EXPECT_EQ(saved[2]["added_at"], "0001-01-01T00:00:00Z");
    EXPECT_NE(saved[3]["added_at"].get<std::string>().find('.'), std::string::npos);  // fractional seconds
}

TEST_F(VectorStoreTest, LoadFailureIsPrintedAndTheStoreStartsEmpty) {
    struct Case {
        std::string content;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"{oops", "invalid character 'o' looking for beginning of object key string"},
        {R"([{"text":"cut off","embedding":[0.1,)", "unexpected end of JSON input"},
        {R"({"text":"not a list"})", "json: cannot unmarshal object into Go value of type []memory.document"},
        {R"([{"text":"x","embedding":["a"]}])",
         "json: cannot unmarshal string into Go struct field document.embedding of type float32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        dir.write("vectors.json", c.content);
        ::testing::internal::CaptureStdout();
        VectorStore store(true, dir.path(), "", local());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "memory: load from " + dir.path() + " failed: " + c.why + "\n");
        EXPECT_EQ(store.Count(), 0u);
    }
}

TEST_F(VectorStoreTest, SaveFailureIsPrintedAndTheAdditionStands) {
    dir.write("blocker", "a file where the folder should be");
    const std::string where = dir.file("blocker") + "/memory";
    ::testing::internal::CaptureStdout();
    VectorStore store(true, where, "", local());
    Status st = store.Add(ctx, "kept in memory");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "memory: load from " + where + " failed: open " + where + "/vectors.json: not a directory\n"
              "memory: save to " + where + " failed: mkdir " + dir.file("blocker") + ": not a directory\n");
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(store.Count(), 1u);
}

TEST_F(VectorStoreTest, BatchWritesTheFileOncePerBatch) {
    VectorStore store(true, dir.path() + "/nested/memory", "", local());
    std::vector<BatchItem> items;
    for (int i = 0; i < 40; ++i)
        items.push_back({(i == 7 ? "fail: chunk " : "chunk ") + std::to_string(i), {{"start_line", i * 40 + 1}}});

    auto statuses = store.AddBatch(ctx, items);
    ASSERT_EQ(statuses.size(), items.size());
    for (size_t i = 0; i < statuses.size(); ++i) {
        if (i == 7)
            EXPECT_EQ(statuses[i].error().message(), "memory add: no vector for fail: chunk 7");
        else
            EXPECT_TRUE(statuses[i].ok()) << i;
    }
    EXPECT_EQ(store.Saves().saves, 1u);
    EXPECT_EQ(read_json(dir.path() + "/nested/memory/vectors.json").size(), 39u);

    // A batch where nothing could be embedded leaves the file alone.
    store.AddBatch(ctx, {{"fail: a", nullptr}, {"fail: b", nullptr}});
    EXPECT_EQ(store.Saves().saves, 1u);

    // Single additions still write after each one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.Add(ctx, "one more " + std::to_string(i)).ok());
    EXPECT_EQ(store.Saves().saves, 4u);
    EXPECT_EQ(store.Count(), 42u);
    EXPECT_EQ(read_json(dir.path() + "/nested/memory/vectors.json").size(), 42u);
}

// Saves racing each other: whichever writes last must include every addition before it.
TEST_F(VectorStoreTest, ConcurrentAdditionsAllReachTheFile) {
    VectorStore store(true, dir.path(), "", local());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                EXPECT_TRUE(store.Add(ctx, "thread " + std::to_string(t) + " doc " + std::to_string(i)).ok());
                EXPECT_TRUE(store.Search(ctx, "thread doc", 3).ok());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.Count(), 40u);
    EXPECT_EQ(read_json(file()).size(), 40u);
}

// A process killed at any moment of a save leaves the previous file or the new one, whole.
TEST_F(VectorStoreTest, KilledWhileSavingLeavesAWholeFile) {
    {
        VectorStore seed(true, dir.path(), "", local(256));
        std::vector<BatchItem> items;
        for (int i = 0; i < 300; ++i) items.push_back({"seed text number " + std::to_string(i), nullptr});
        seed.AddBatch(ctx, items);
    }
    std::mt19937 rng(std::random_device{}());
    size_t last = 300;
    for (int round = 0; round < 8; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            VectorStore store(true, dir.path(), "", local(256));
            for (int i = 0;; ++i) (void)store.Add(Ctx::background(), "round text " + std::to_string(i));
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        SCOPED_TRACE(round);
        auto text = read_file(file());
        ASSERT_TRUE(text.ok()) << text.error().message();
        auto list = nlohmann::json::parse(*text, nullptr, false);
        ASSERT_TRUE(list.is_array()) << "torn file of " << text->size() << " bytes";
        // Each child starts from the file the previous one left; a lost file would shrink it.
        EXPECT_GE(list.size(), last);
        last = list.size();
    }
}

}  // namespace
}  // namespace kw::memory
