#include "dispatch/dispatcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "dispatch/context_window.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"
#include "support/silent_listener.h"

namespace kw::dispatch {
namespace {

using namespace std::chrono_literals;
using kw::testing::FakeModelServer;
using kw::testing::FakeScript;

using kw::testing::LogCapture;

registry::Node node(const std::string& id, const std::string& address, double load, std::vector<std::string> models = {"m"},
                    const std::string& backend = "") {
    registry::Node n;
    n.ID = id;
    n.Address = address;
    n.Load = load;
    n.Models = std::move(models);
    n.Backend = backend;
    return n;
}

std::string addr(const FakeModelServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

class DispatcherTest : public ::testing::Test {
protected:
    registry::Registry reg{std::chrono::seconds(15)};
    Dispatcher dis{reg, net::HttpClient(), config::ProviderConfig()};
};

TEST_F(DispatcherTest, RanksByLoadAndFailsOver) {
    FakeModelServer good;
    reg.Register(node("dead", "127.0.0.1:1", 0.1));
    reg.Register(node("good", addr(good), 0.5));
    reg.Register(node("spare", addr(good), 0.9));
    LogCapture logs;
    auto r = dis.InvokeRich(Ctx::background(), "m", "hello");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->NodeID, "good");
    EXPECT_EQ(r->Content, "Hello from the fake model.");
    EXPECT_EQ(r->Provider, "");
    EXPECT_EQ(reg.Get("good")->TokensIn, 7);
    EXPECT_EQ(reg.Get("good")->TokensOut, 5);
    EXPECT_NE(logs.text().find("dispatch: node dead failed (node dead: Post \"http://127.0.0.1:1/api/generate\": dial tcp "
                              "127.0.0.1:1: connect: connection refused); failing over"),
              std::string::npos)
        << logs.text();

    // A model nobody lists still goes to the live nodes, least loaded first.
    auto ranked = dis.pickRanked("unlisted");
    ASSERT_TRUE(ranked.ok());
    EXPECT_EQ((*ranked)[0].ID, "dead");
    reg.Register(node("special", addr(good), 0.95, {"special"}));
    EXPECT_EQ(dis.pickRanked("special")->size(), 1u);
}

TEST_F(DispatcherTest, ErrorsNameTheNodesAndQuoteBodies) {
    EXPECT_EQ(dis.InvokeRich(Ctx::background(), "", "x").error().message(), "no healthy nodes registered");
    FakeScript failing;
    failing.status = 503;
    FakeModelServer bad(failing);
    reg.Register(node("a", "127.0.0.1:1", 0.1));
    reg.Register(node("b", addr(bad), 0.2));
    LogCapture logs;
    EXPECT_EQ(dis.InvokeRich(Ctx::background(), "m", "x").error().message(),
              "all 2 candidate node(s) failed: node b returned 503: {\"error\":\"scripted failure\"}");
    // A node by ID is called whether live or not, with no failover.
    EXPECT_EQ(dis.InvokeNodeByID(Ctx::background(), "nope", "", "x").error().message(), "node \"nope\" not found");
    EXPECT_EQ(dis.InvokeNodeByID(Ctx::background(), "b", "", "x").error().message(),
              "node b returned 503: {\"error\":\"scripted failure\"}");
}

TEST_F(DispatcherTest, StreamFailsOverOnlyBeforeTheFirstPiece) {
    FakeScript broken;
    broken.status = 500;
    FakeModelServer before(broken), good;
    reg.Register(node("before", addr(before), 0.1));
    reg.Register(node("good", addr(good), 0.2));
    std::string got;
    LogCapture logs;
    auto r = dis.InvokeStream(Ctx::background(), "m", "hi", [&](const std::string& p) { got += p; });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(got, "Hello from the fake model.");
    EXPECT_EQ(r->Content, got);
    EXPECT_NE(logs.text().find("dispatch: node before failed before first token"), std::string::npos);

    FakeScript cut;
    cut.chunks = {"one ", "two ", "three"};
    cut.fail_after_chunks = 1;
    before.set_script(cut);
    good.clear();
    std::vector<std::string> pieces;
    auto broken_mid = dis.InvokeStream(Ctx::background(), "m", "hi", [&](const std::string& p) { pieces.push_back(p); });
    EXPECT_FALSE(broken_mid.ok());
    EXPECT_EQ(pieces, std::vector<std::string>{"one "});
    EXPECT_EQ(good.count("/api/generate"), 0u);  // not retried elsewhere
}

TEST_F(DispatcherTest, OpenAiStyleNodes) {
    FakeScript reasoning_only;
    reasoning_only.response = "";
    reasoning_only.chunks = {};
    reasoning_only.reasoning = "I think therefore.";
    FakeModelServer lm(reasoning_only);
    registry::Node n = node("lm", addr(lm), 0, {"qwen2.5-coder"}, "lmstudio");
    reg.Register(n);

    auto plain = dis.InvokeRich(Ctx::background(), "", "q");
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(plain->Content, "I think therefore.");
    EXPECT_EQ(plain->Reasoning, "");
    EXPECT_EQ(plain->Provider, "lmstudio");
    EXPECT_EQ(plain->Model, "qwen2.5-coder");
    auto sent = nlohmann::json::parse(lm.received().back().body);
    EXPECT_EQ(sent["max_tokens"], 8192);  // 131072 window
    EXPECT_EQ(sent["messages"][0]["role"], "user");

    std::vector<std::string> pieces;
    auto streamed = dis.InvokeStream(Ctx::background(), "llama3:8b", "q", [&](const std::string& p) { pieces.push_back(p); });
    ASSERT_TRUE(streamed.ok());
    EXPECT_EQ(pieces, std::vector<std::string>{"I think therefore."});  // the reasoning, once
    EXPECT_EQ(streamed->Content, "I think therefore.");
    EXPECT_EQ(nlohmann::json::parse(lm.received().back().body)["max_tokens"], 2048);  // 8192 window
    EXPECT_EQ(lm.received().back().headers.get("Accept"), "text/event-stream");

    // An OpenAI-style node without a model fails before any request.
    reg.Register(node("empty", addr(lm), 0, {}, "airllm"));
    size_t before = lm.received().size();
    EXPECT_EQ(dis.InvokeNodeByID(Ctx::background(), "empty", "", "q").error().message(),
              "AirLLM node empty is reachable but has no model loaded — load a model in AirLLM, then retry");
    EXPECT_EQ(lm.received().size(), before);
}

TEST_F(DispatcherTest, CancellingTheCallerAbortsTheUpstreamRequest) {
    FakeScript slow;
    slow.delay = 5s;
    FakeModelServer server(slow), second;
    reg.Register(node("slow", addr(server), 0.1));
    reg.Register(node("second", addr(second), 0.2));
    Ctx ctx = Ctx::background().with_cancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
    });
    auto start = Clock::now();
    auto r = dis.InvokeRich(ctx, "m", "q");
    canceller.join();
    EXPECT_LT(Clock::now() - start, 4s);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("context canceled"), std::string::npos) << r.error().message();
    EXPECT_TRUE(server.wait_for_hangup(3s));
    EXPECT_EQ(second.count("/api/generate"), 0u);  // failover stops with the caller
}

// A node that starts a streamed answer and then goes silent on that connection, and refuses
// every other from then on: a machine that dropped off the network mid-answer.
class HalfAnswer {
public:
    HalfAnswer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(listen_fd_, 8);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            conn_fd_ = ::accept(listen_fd_, nullptr, nullptr);
            ::close(listen_fd_);
            char buf[4096];
            (void)::recv(conn_fd_, buf, sizeof buf, 0);
            std::string line = R"({"response":"first ","done":false})" "\n";
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", line.size());
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
            std::string out = head + size + line + "\r\n";
            (void)::send(conn_fd_, out.data(), out.size(), MSG_NOSIGNAL);
        });
    }
    ~HalfAnswer() {
        thread_.join();
        ::close(conn_fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

class StallTest : public ::testing::Test {
protected:
    registry::Registry reg{std::chrono::seconds(15)};
    Dispatcher dis{reg, net::HttpClient(), config::ProviderConfig(), 300ms};
};

// A node that stops answering is given up after the stall period, not the model's time
// limit, the request goes on to the next node, and the silent node leaves the rotation.
TEST_F(StallTest, StalledNodeIsLeftForTheNext) {
    kw::testing::SilentListener frozen;
    FakeModelServer good;
    reg.Register(node("frozen", frozen.address(), 0.1));
    reg.Register(node("good", addr(good), 0.5));
    LogCapture logs;
    auto start = Clock::now();
    auto r = dis.InvokeRich(Ctx::background(), "m", "hello");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->NodeID, "good");
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_NE(logs.text().find("dispatch: node frozen failed (node frozen stopped answering: no answer to its liveness "
                              "probe for 300ms); failing over"),
              std::string::npos)
        << logs.text();
    ASSERT_EQ(reg.Healthy().size(), 1u);
    EXPECT_EQ(reg.Healthy()[0].ID, "good");

    // Streamed, before any piece: the next node answers the whole.
    reg.Register(node("frozen", frozen.address(), 0.1));
    std::string got;
    auto streamed = dis.InvokeStream(Ctx::background(), "m", "hi", [&](const std::string& p) { got += p; });
    ASSERT_TRUE(streamed.ok()) << streamed.error().message();
    EXPECT_EQ(got, "Hello from the fake model.");
    EXPECT_NE(logs.text().find("dispatch: node frozen failed before first token (node frozen stopped answering"),
              std::string::npos);
}

// After its first piece a stream cannot move to another node: it ends with the stall error
// instead of waiting for the model's time limit.
TEST_F(StallTest, StreamThatGoesSilentEndsWithAnError) {
    HalfAnswer half;
    FakeModelServer spare;
    reg.Register(node("half", half.address(), 0.1));
    reg.Register(node("spare", addr(spare), 0.5));
    std::vector<std::string> pieces;
    auto r = dis.InvokeStream(Ctx::background(), "m", "hi", [&](const std::string& p) { pieces.push_back(p); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "node half stopped answering: no answer to its liveness probe for 300ms");
    EXPECT_EQ(pieces, std::vector<std::string>{"first "});
    EXPECT_EQ(spare.count("/api/generate"), 0u);
}

// A model that thinks long on a server that still answers is waited for.
TEST_F(StallTest, SlowModelOnALiveNodeIsWaitedFor) {
    FakeScript thinking;
    thinking.prompt_controls = true;
    FakeModelServer slow(thinking), other;
    reg.Register(node("slow", addr(slow), 0.1));
    reg.Register(node("other", addr(other), 0.5));
    auto r = dis.InvokeRich(Ctx::background(), "m", "sleep=1200 think hard");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->NodeID, "slow");
    EXPECT_GE(slow.count("/api/tags"), 2u);  // asked after, and answered while the model thought
    EXPECT_EQ(other.count("/api/generate"), 0u);
    EXPECT_EQ(reg.Healthy().size(), 2u);
}

// Nodes next to each other are ordered by load; one behind a slow link comes after them,
// however idle it reports itself.
TEST(Ranking, RoundTripCountsAsLoad) {
    registry::Registry reg(15s);
    Dispatcher dis(reg, net::HttpClient(), {});
    auto with_rtt = [](registry::Node n, double rtt) {
        n.RTTMs = rtt;
        return n;
    };
    reg.Register(with_rtt(node("far", "h1:1", 0.10), 220));
    reg.Register(with_rtt(node("busy-near", "h3:1", 0.95), 0.3));
    reg.Register(with_rtt(node("near", "h2:1", 0.52), 0.4));
    reg.Register(node("unprobed", "h4:1", 0.60));
    auto ranked = dis.pickRanked("m");
    ASSERT_TRUE(ranked.ok());
    std::vector<std::string> order;
    for (const auto& n : *ranked) order.push_back(n.ID);
    EXPECT_EQ(order, (std::vector<std::string>{"near", "unprobed", "busy-near", "far"}));
}

TEST(ContextWindow, Table) {
    struct Case {
        const char* model;
        int tokens;
    } cases[] = {
        {"", 8192},           {"  Llama3:8B ", 8192},   {"llama3.1:70b", 131072}, {"nemotron-ultra", 262144},
        {"nemotron-mini", 131072}, {"llama4-scout", 131072}, {"deepseek-coder", 65536}, {"qwen2.5-coder", 131072},
        {"qwen:7b", 32768},   {"mistral", 32768},       {"gpt-4o-mini", 128000},  {"claude-3", 200000},
        {"gemma2", 8192},     {"phi3", 16384},          {"unknown", 32768},
    };
    for (const auto& c : cases) EXPECT_EQ(ContextWindow(c.model), c.tokens) << c.model;
}

TEST(Difficulty, Table) {
    struct Case {
        std::string prompt;
        const char* level;
    } cases[] = {
        {"", "easy"},
        {"hello there", "easy"},
        {"what time is it?", "easy"},
        {"why does my loop hang", "hard"},
        {"is it? really?", "hard"},
        {"please Implement quicksort", "hard"},
        {"```go\nfmt.Println()\n```", "hard"},
        {std::string(161, 'a'), "hard"},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyDifficulty(c.prompt), c.level) << c.prompt;
}

TEST(Clamp, ThresholdsAndUtf8SafeCuts) {
    LogCapture logs;
    EXPECT_EQ(clampPromptToModel(std::string(24576, 'a'), "llama3").size(), 24576u);
    EXPECT_EQ(clampPromptToModel(std::string(491520, 'a'), "qwen2.5").size(), 491520u);
    EXPECT_LE(clampPromptToModel(std::string(491521, 'a'), "qwen2.5").size(), 491520u);

    // Multi-byte characters everywhere: every cut lands inside one unless moved.
    std::string text;
    while (text.size() < 40000) text += "é€𝄞";
    std::string out = clampPromptToModel(text, "llama3");
    // Moving the tail's start back to a character boundary may lengthen it by up to 3 bytes.
    EXPECT_LE(out.size(), 24576u + 3);
    EXPECT_GT(out.size(), 24576u - 4);
    EXPECT_NE(out.find("[… earlier context truncated to fit this model's context window …]"), std::string::npos);
    // Valid UTF-8 throughout: no continuation byte follows an ASCII byte or starts the text.
    for (size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if ((c & 0xC0) == 0x80) {
            ASSERT_GT(i, 0u);
            EXPECT_GE(static_cast<unsigned char>(out[i - 1]), 0x80) << i;
        }
    }
    EXPECT_EQ(out.substr(0, 5), text.substr(0, 5));
    EXPECT_NE(logs.text().find("dispatch: clamped prompt for model \"llama3\" from ~"), std::string::npos);
    EXPECT_NE(logs.text().find("(window=8192)"), std::string::npos);
}

}  // namespace
}  // namespace kw::dispatch
