// Worker mode against a real coordinator and the fake model server, all as programs.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "support/child_process.h"
#include "support/coordinator_process.h"
#include "support/eventually.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Fake {
public:
    explicit Fake(int port, std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"-port", std::to_string(port)});
        proc = std::make_unique<ChildProcess>(KW_FAKE_SERVER, extra);
        eventually([&] { return proc->out().find("listening") != std::string::npos; });
    }
    std::unique_ptr<ChildProcess> proc;
};

class Worker {
public:
    // `extra` is appended to the configuration file.
    Worker(int coordinator_port, int model_port, int port, const std::string& extra = "") {
        dir.write("worker.yaml", "mode: worker\nprewarm_model: false\nheartbeat: 200ms\ncoordinator: 127.0.0.1:" +
                                     std::to_string(coordinator_port) + "\nadvertise: 127.0.0.1:" + std::to_string(port) +
                                     "\nprovider:\n  ollama_url: http://127.0.0.1:" + std::to_string(model_port) + "\n" +
                                     extra);
        proc = std::make_unique<ChildProcess>(KW_BINARY,
                                              std::vector<std::string>{"-config", "worker.yaml", "-port", std::to_string(port)},
                                              dir.path());
    }
    TempDir dir;
    std::unique_ptr<ChildProcess> proc;
};

json nodes(int port, const std::string& headers = "") {
    return json::parse(http(port, "GET", "/v1/nodes", headers).body, nullptr, false);
}

TEST(Worker, RegistersServesRestartsAndLeaves) {
    int model_port = free_port(), worker_port = free_port();
    Fake fake(model_port);
    CoordinatorProcess c(kQuietConfig);
    ASSERT_TRUE(c.ready());
    Worker w(c.port(), model_port, worker_port);
    ASSERT_TRUE(w.proc->wait_for_err("registered with", 10s)) << w.proc->err();
    ASSERT_TRUE(eventually([&] { return nodes(c.port()).size() == 1; }));
    auto node = nodes(c.port())[0];
    EXPECT_EQ(node["address"], "127.0.0.1:" + std::to_string(worker_port));
    EXPECT_EQ(node["models"], json::array({"llama3:8b"}));

    auto health = json::parse(http(worker_port, "GET", "/health").body);
    EXPECT_EQ(health["status"], "ok");
    EXPECT_EQ(health["worker"], node["id"]);

    // A chat through the coordinator reaches the model server through the worker's proxy.
    auto chat = http(c.port(), "POST", "/v1/chat/completions", "",
                     R"({"model":"llama3:8b","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(chat.status, 200) << chat.body;
    // The streamed answer passes through with the server's own framing.
    auto streamed = http(worker_port, "POST", "/api/generate", "", R"({"model":"llama3:8b","prompt":"x","stream":true})");
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.header("content-type"), "application/x-ndjson");
    EXPECT_NE(streamed.body.find("\"done\":true"), std::string::npos);
    // Structured chats (tools) and embeddings reach the model server through the proxy too.
    auto tools = http(c.port(), "POST", "/v1/chat/completions", "",
                      R"({"model":"llama3:8b","messages":[{"role":"user","content":"weather?"}],)"
                      R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}]})");
    ASSERT_EQ(tools.status, 200) << tools.body;
    EXPECT_EQ(json::parse(tools.body)["choices"][0]["finish_reason"], "tool_calls");
    auto emb = http(c.port(), "POST", "/v1/embeddings", "", R"({"model":"llama3:8b","input":"red apples"})");
    ASSERT_EQ(emb.status, 200) << emb.body;
    EXPECT_EQ(json::parse(emb.body)["data"][0]["embedding"].size(), 64u);
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/version"}, {"GET", "/api/ps"}, {"POST", "/api/show"}, {"POST", "/api/embeddings"}}) {
        auto r = http(worker_port, method, path, "", method == "POST" ? R"({"model":"llama3:8b","prompt":"x"})" : "");
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    }

    std::string id = node["id"];
    EXPECT_EQ(http(c.port(), "POST", "/v1/nodes/" + id + "/restart").status, 202);
    EXPECT_TRUE(w.proc->wait_for_err("restart command received; re-detecting models and re-registering", 5s));

    w.proc->signal(SIGTERM);
    EXPECT_EQ(w.proc->wait(10s), 0);
    EXPECT_NE(w.proc->err().find("worker deregistered, exiting"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return nodes(c.port()).empty(); }));
}

// A worker whose model server is down registers but stays out of rotation, says why, and
// comes back with the models it finds once the model server answers; when the model server
// dies later, the node leaves the rotation again.
TEST(Worker, ReportsItsModelServerAndLeavesTheRotationWhileItIsDown) {
    int model_port = free_port(), worker_port = free_port();
    CoordinatorProcess c(kQuietConfig);
    ASSERT_TRUE(c.ready());
    Worker w(c.port(), model_port, worker_port);
    ASSERT_TRUE(w.proc->wait_for_err("registered with", 10s)) << w.proc->err();
    EXPECT_NE(w.proc->err().find("model detection failed ("), std::string::npos);
    ASSERT_TRUE(eventually([&] { return nodes(c.port()).size() == 1; }));
    auto node = nodes(c.port())[0];
    EXPECT_EQ(node["models"], json::array({"llama3"}));
    EXPECT_EQ(node["healthy"], false);
    EXPECT_NE(node.value("model_server_error", "").find("connection refused"), std::string::npos) << node.dump();
    auto gen = http(worker_port, "POST", "/api/generate", "", R"({"model":"llama3","prompt":"x"})");
    EXPECT_EQ(gen.status, 502);
    EXPECT_EQ(gen.body.rfind("ollama unreachable: ", 0), 0u) << gen.body;
    const std::string chat = R"({"model":"llama3:8b","messages":[{"role":"user","content":"hi"}]})";
    EXPECT_NE(http(c.port(), "POST", "/v1/chat/completions", "", chat).body.find("no healthy nodes registered"),
              std::string::npos);

    auto fake = std::make_unique<Fake>(model_port);
    ASSERT_TRUE(eventually([&] {
        auto n = nodes(c.port());
        return n.size() == 1 && n[0]["healthy"] == true && n[0]["models"] == json::array({"llama3:8b"});
    })) << nodes(c.port()).dump() << w.proc->err();
    EXPECT_FALSE(nodes(c.port())[0].contains("model_server_error"));
    EXPECT_NE(w.proc->err().find("model server answers again; re-detecting models and re-registering"), std::string::npos);
    EXPECT_EQ(http(c.port(), "POST", "/v1/chat/completions", "", chat).status, 200);

    fake.reset();  // killed
    ASSERT_TRUE(eventually([&] { return nodes(c.port())[0]["healthy"] == false; })) << nodes(c.port()).dump();
    EXPECT_NE(w.proc->err().find("model server unreachable ("), std::string::npos);
    EXPECT_NE(c.log().find("model server down ("), std::string::npos) << c.log();
}

// A port already taken is reported instead of announced, and the worker still registers
// and leaves in order.
TEST(Worker, PortAlreadyTaken) {
    int model_port = free_port();
    Fake fake(model_port);
    CoordinatorProcess c(kQuietConfig);
    ASSERT_TRUE(c.ready());
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string taken = std::to_string(ntohs(addr.sin_port));

    Worker w(c.port(), model_port, std::stoi(taken));
    ASSERT_TRUE(w.proc->wait_for_err("registered with", 10s)) << w.proc->err();
    EXPECT_NE(w.proc->err().find("worker server error: listen tcp :" + taken + ": bind: address already in use"),
              std::string::npos) << w.proc->err();
    EXPECT_EQ(w.proc->err().find("worker inference proxy listening"), std::string::npos) << w.proc->err();
    w.proc->signal(SIGTERM);
    EXPECT_EQ(w.proc->wait(10s), 0);
    ::close(holder);
}

// Against a keyed coordinator the worker sends the key on every call: it registers, keeps
// beating and leaves; without the key it is refused and stops.
TEST(Worker, JoinsAKeyedCoordinatorAndIsRefusedWithoutTheKey) {
    int model_port = free_port(), worker_port = free_port();
    Fake fake(model_port);
    CoordinatorProcess c(std::string(kQuietConfig) + "auth:\n  api_key: secret\n");
    ASSERT_TRUE(c.ready());
    const std::string key = "Authorization: Bearer secret\r\n";

    Worker keyed(c.port(), model_port, worker_port, "auth:\n  api_key: secret\n");
    ASSERT_TRUE(keyed.proc->wait_for_err("registered with", 10s)) << keyed.proc->err();
    ASSERT_TRUE(eventually([&] { return nodes(c.port(), key).size() == 1; }));
    std::this_thread::sleep_for(600ms);  // a few heartbeats
    EXPECT_EQ(keyed.proc->err().find("heartbeat error"), std::string::npos) << keyed.proc->err();
    EXPECT_EQ(nodes(c.port(), key)[0]["healthy"], true);
    keyed.proc->signal(SIGTERM);
    EXPECT_EQ(keyed.proc->wait(10s), 0);
    EXPECT_TRUE(eventually([&] { return nodes(c.port(), key).empty(); })) << "the keyed deregistration was refused";

    Worker bare(c.port(), model_port, free_port());
    EXPECT_EQ(bare.proc->wait(10s), 1);
    EXPECT_NE(bare.proc->err().find("register with coordinator: coordinator returned 401"), std::string::npos)
        << bare.proc->err();

    TempDir dir;
    dir.write("w.yaml", "mode: worker\n");
    ChildProcess unconfigured(KW_BINARY, {"-config", "w.yaml"}, dir.path());
    EXPECT_EQ(unconfigured.wait(10s), 1);
    EXPECT_NE(unconfigured.err().find("worker mode requires coordinator address in config (coordinator: host:port)"),
              std::string::npos);
}

// A coordinator that restarts forgets its nodes: the worker's next heartbeat is answered 404,
// and the worker registers again by itself.
TEST(Worker, RegistersAgainWhenTheCoordinatorForgetsIt) {
    int model_port = free_port(), worker_port = free_port();
    Fake fake(model_port);
    auto c = std::make_unique<CoordinatorProcess>(kQuietConfig);
    ASSERT_TRUE(c->ready());
    int port = c->port();
    Worker w(port, model_port, worker_port);
    ASSERT_TRUE(w.proc->wait_for_err("registered with", 10s));
    // The same coordinator again on the same port, with an empty registry.
    c.reset();
    TempDir dir;
    dir.write("config.yaml", kQuietConfig);
    ChildProcess again(KW_BINARY, {"-config", "config.yaml", "-port", std::to_string(port)}, dir.path());
    EXPECT_TRUE(w.proc->wait_for_err("coordinator does not know this node (it may have restarted); registering again", 10s))
        << w.proc->err();
    ASSERT_TRUE(eventually([&] {
        auto n = nodes(port);
        return n.is_array() && n.size() == 1 && n[0]["healthy"] == true;
    }));
    EXPECT_EQ(http(port, "POST", "/v1/chat/completions", "",
                   R"({"model":"llama3:8b","messages":[{"role":"user","content":"hi"}]})")
                  .status,
              200);
}

// A worker frozen in the middle of a request (SIGSTOP, as a machine that drops off the
// network): the request is answered by the other worker within seconds, not after the
// model's time limit.
TEST(Worker, FrozenWorkerMidRequestFailsOver) {
    CoordinatorProcess c(std::string(kQuietConfig) + "heartbeat: 200ms\nstall_after: 1s\ncache:\n  enabled: false\n");
    ASSERT_TRUE(c.ready());
    struct Member {
        int model_port = free_port();
        std::unique_ptr<Fake> fake;
        std::unique_ptr<Worker> worker;
    } a, b;
    for (auto* m : {&a, &b}) {
        m->fake = std::make_unique<Fake>(m->model_port, std::vector<std::string>{"-prompt-controls", "1", "-log-requests", "1",
                                                                                 "-response", m == &a ? "from a" : "from b"});
        m->worker = std::make_unique<Worker>(c.port(), m->model_port, free_port());
        ASSERT_TRUE(m->worker->proc->wait_for_err("registered with", 10s)) << m->worker->proc->err();
    }
    ASSERT_TRUE(eventually([&] { return nodes(c.port()).size() == 2; }));

    kw::testing::RawResponse answer;
    std::thread chat([&] {
        answer = http(c.port(), "POST", "/v1/chat/completions", "",
                      R"({"model":"llama3:8b","messages":[{"role":"user","content":"sleep=1500 tell me"}]})");
    });
    Member* serving = nullptr;
    ASSERT_TRUE(eventually([&] {
        for (auto* m : {&a, &b})
            if (m->fake->proc->out().find("request POST /api/generate") != std::string::npos) serving = m;
        return serving != nullptr;
    }));
    serving->worker->proc->signal(SIGSTOP);
    chat.join();
    serving->worker->proc->signal(SIGCONT);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find(serving == &a ? "from b" : "from a"), std::string::npos) << answer.body;
    EXPECT_NE(c.log().find("stopped answering: no answer to its liveness probe for 1s); failing over"), std::string::npos)
        << c.log();
}

}  // namespace
}  // namespace kw::testing
