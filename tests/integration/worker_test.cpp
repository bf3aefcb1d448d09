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
    Worker(int coordinator_port, int model_port, int port, const std::string& extra_yaml = "") {
        dir.write("worker.yaml", "mode: worker\nprewarm_model: false\nheartbeat: 200ms\ncoordinator: 127.0.0.1:" +
                                     std::to_string(coordinator_port) + "\nadvertise: 127.0.0.1:" + std::to_string(port) +
                                     "\nprovider:\n  ollama_url: http://127.0.0.1:" + std::to_string(model_port) + "\n" +
                                     extra_yaml);
        proc = std::make_unique<ChildProcess>(KW_BINARY,
                                              std::vector<std::string>{"-config", "worker.yaml", "-port", std::to_string(port)},
                                              dir.path());
    }
    TempDir dir;
    std::unique_ptr<ChildProcess> proc;
};

json nodes(int port) { return json::parse(http(port, "GET", "/v1/nodes").body, nullptr, false); }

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

    std::string id = node["id"];
    EXPECT_EQ(http(c.port(), "POST", "/v1/nodes/" + id + "/restart").status, 202);
    EXPECT_TRUE(w.proc->wait_for_err("restart command received; re-detecting models and re-registering", 5s));

    w.proc->signal(SIGTERM);
    EXPECT_EQ(w.proc->wait(10s), 0);
    EXPECT_NE(w.proc->err().find("worker deregistered, exiting"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return nodes(c.port()).empty(); }));
}

TEST(Worker, JoinsAKeyedCoordinatorWithItsKey) {
    int model_port = free_port();
    Fake fake(model_port);
    CoordinatorProcess c(std::string(kQuietConfig) + "auth:\n  api_key: cluster-key\n");
    ASSERT_TRUE(c.ready());
    Worker keyless(c.port(), model_port, free_port());
    EXPECT_TRUE(keyless.proc->wait_for_err("coordinator returned 401", 10s)) << keyless.proc->err();
    Worker keyed(c.port(), model_port, free_port(), "auth:\n  api_key: cluster-key\n");
    ASSERT_TRUE(keyed.proc->wait_for_err("registered with", 10s)) << keyed.proc->err();
    auto listed = [&] {
        return json::parse(http(c.port(), "GET", "/v1/nodes", "Authorization: Bearer cluster-key\r\n").body, nullptr, false);
    };
    ASSERT_TRUE(eventually([&] { return listed().size() == 1; }));
    // Heartbeats get through too: the node stays, and leaving takes it out.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(keyed.proc->err().find("heartbeat error"), std::string::npos) << keyed.proc->err();
    keyed.proc->signal(SIGTERM);
    EXPECT_EQ(keyed.proc->wait(10s), 0);
    EXPECT_TRUE(eventually([&] { return listed().empty(); }));
}

TEST(Worker, ModelServerDown) {
    int model_port = free_port(), worker_port = free_port();
    CoordinatorProcess c(kQuietConfig);
    ASSERT_TRUE(c.ready());
    Worker w(c.port(), model_port, worker_port);
    ASSERT_TRUE(w.proc->wait_for_err("registered with", 10s)) << w.proc->err();
    EXPECT_NE(w.proc->err().find("model detection failed ("), std::string::npos);
    ASSERT_TRUE(eventually([&] { return nodes(c.port()).size() == 1; }));
    EXPECT_EQ(nodes(c.port())[0]["models"], json::array({"llama3"}));
    auto gen = http(worker_port, "POST", "/api/generate", "", R"({"model":"llama3","prompt":"x"})");
    EXPECT_EQ(gen.status, 502);
    EXPECT_EQ(gen.body.rfind("ollama unreachable: ", 0), 0u) << gen.body;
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

TEST(Worker, RefusedRegistrationStopsIt) {
    int model_port = free_port();
    Fake fake(model_port);
    CoordinatorProcess c(std::string(kQuietConfig) + "auth:\n  api_key: secret\n");
    ASSERT_TRUE(c.ready());
    Worker w(c.port(), model_port, free_port());
    EXPECT_EQ(w.proc->wait(10s), 1);
    EXPECT_NE(w.proc->err().find("register with coordinator: coordinator returned 401"), std::string::npos) << w.proc->err();

    TempDir dir;
    dir.write("w.yaml", "mode: worker\n");
    ChildProcess bare(KW_BINARY, {"-config", "w.yaml"}, dir.path());
    EXPECT_EQ(bare.wait(10s), 1);
    EXPECT_NE(bare.err().find("worker mode requires coordinator address in config (coordinator: host:port)"),
              std::string::npos);
}

TEST(Worker, KeepsBeatingAfterTheCoordinatorForgetsIt) {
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
    EXPECT_TRUE(w.proc->wait_for_err("heartbeat error: coordinator returned 404", 10s)) << w.proc->err();
    EXPECT_TRUE(w.proc->running());
}

}  // namespace
}  // namespace kw::testing
